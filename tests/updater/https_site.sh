# Sourced by the end-to-end tests of the updater: serves the folder $1 as a local https site
# (tests/updater/feed_server.py) under an authority made for the run in the current folder, and
# points the program at it. Sets `server` to the server's pid; the caller stops it. Needs
# wait_for <message> <condition> and $src, the source folder.
serve_https_site() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=kv-update-e2e-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr \
    -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
    -extfile ext 2>/dev/null
  python3 "$src/tests/updater/feed_server.py" "$1" srv.pem srv.key >port &
  server=$!
  wait_for "the feed server did not start" '[ -s port ]'
  export KORVALINE_UPDATE_BASE_URL="https://127.0.0.1:$(cat port)/ok/"
  export KORVALINE_UPDATE_CA_FILE="$PWD/ca.pem"
}
