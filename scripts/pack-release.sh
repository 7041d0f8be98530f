#!/usr/bin/env bash
# Signs an installed bundle folder and packs it as a release archive (docs/UPDATES.md).
#   scripts/pack-release.sh sign <Korvaline.app> <ed25519-key.pem>
#       writes <bundle>/signature/manifest.json and manifest.json.sig
#   scripts/pack-release.sh pack <Korvaline.app> <ed25519-key.pem> <out-dir>
#       signs, then writes <out-dir>/Korvaline-<build>.tar.xz and prints the feed's release
#       fields for it: {"build": ..., "version": ..., "url": ..., "sha256": ..., "size": ...}
# A key: openssl genpkey -algorithm ed25519 -out key.pem (keep it off the build machines).
set -euo pipefail
mode=${1:?usage: pack-release.sh sign|pack <bundle> <key.pem> [out-dir]}
bundle=${2:?bundle folder}
key=${3:?private key}
[ -d "$bundle" ] || { echo "pack-release: no folder $bundle" >&2; exit 1; }
[ -f "$bundle/Info.json" ] || { echo "pack-release: $bundle has no Info.json" >&2; exit 1; }
bundle=$(cd "$bundle" && pwd -P)

pub_hex=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
[ ${#pub_hex} -eq 64 ] || { echo "pack-release: $key is no Ed25519 key" >&2; exit 1; }

rm -rf "$bundle/signature"
mkdir -m 0755 "$bundle/signature"
python3 - "$bundle" "$pub_hex" >"$bundle/signature/manifest.json" <<'PY'
import hashlib, json, os, stat, sys
root, key = sys.argv[1], sys.argv[2]
entries = []
def walk(rel):
    full = os.path.join(root, rel) if rel else root
    for name in sorted(os.listdir(full)):
        path = f"{rel}/{name}" if rel else name
        if path == "signature":
            continue
        st = os.lstat(os.path.join(root, path))
        if stat.S_ISLNK(st.st_mode):
            entries.append({"path": path, "type": "symlink",
                            "target": os.readlink(os.path.join(root, path))})
        elif stat.S_ISDIR(st.st_mode):
            entries.append({"path": path, "type": "directory",
                            "mode": "%04o" % stat.S_IMODE(st.st_mode)})
            walk(path)
        elif stat.S_ISREG(st.st_mode):
            if st.st_mode & (stat.S_ISUID | stat.S_ISGID):
                sys.exit(f"pack-release: {path} has a set-id bit")
            h = hashlib.sha256()
            with open(os.path.join(root, path), "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            entries.append({"path": path, "type": "file", "mode": "%04o" % stat.S_IMODE(st.st_mode),
                            "size": st.st_size, "sha256": h.hexdigest()})
        else:
            sys.exit(f"pack-release: {path} is neither file, folder nor link")
walk("")
json.dump({"format": 1, "publicKey": key, "entries": entries}, sys.stdout, indent=1)
sys.stdout.write("\n")
PY
chmod 0644 "$bundle/signature/manifest.json"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$bundle/signature/manifest.json" \
  -out "$bundle/signature/manifest.json.sig"
chmod 0644 "$bundle/signature/manifest.json.sig"
[ "$mode" = sign ] && exit 0
[ "$mode" = pack ] || { echo "pack-release: sign or pack, not $mode" >&2; exit 1; }

out=${4:?out-dir}
mkdir -p "$out"
read -r build version < <(python3 -c '
import json, sys
info = json.load(open(sys.argv[1]))
print(info["CFBundleVersion"], info.get("CFBundleShortVersionString", "1.0.0"))' "$bundle/Info.json")
archive="$out/Korvaline-$build.tar.xz"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$(dirname "$bundle")" \
  -cJf "$archive" "$(basename "$bundle")"
python3 - "$archive" "$build" "$version" <<'PY'
import hashlib, json, os, sys
path, build, version = sys.argv[1], int(sys.argv[2]), sys.argv[3]
h = hashlib.sha256(open(path, "rb").read()).hexdigest()
print(json.dumps({"build": build, "version": version, "url": os.path.basename(path),
                  "sha256": h, "size": os.path.getsize(path)}))
PY
