-- A heartbeat's statements as the cloud store sends them: two pipelined round trips, the
-- account's lock and reads, then the writes and the commit. With shared=0 each client is one
-- account's connection (a backend per account, as per-account roles make it); with shared=1 any
-- client serves any account (a few backends shared by all).
\if :shared
\set s random(1, :accounts)
\else
\set s (:client_id % :accounts) + 1
\endif
\set d random(1, 4)
\startpipeline
BEGIN;
SELECT set_config('search_path', 'a' || :s, true), set_config('lock_timeout', '5s', true), set_config('idle_in_transaction_session_timeout', '60s', true);
SELECT last_seq FROM counter WHERE id = 1 FOR UPDATE;
SELECT created, modified, seq FROM records WHERE zone = 'Presence' AND name = 'hb' || :d;
\endpipeline
\startpipeline
INSERT INTO records VALUES ('Presence', 'hb' || :d, 'Heartbeat', 1, 2, 0, '\x0102030405060708090a0b0c0d0e0f') ON CONFLICT (zone, name) DO UPDATE SET modified = excluded.modified, seq = records.seq + 1, fields = excluded.fields;
INSERT INTO events SELECT last_seq + 1, 'Presence', 'hb', 'Heartbeat', 1 FROM counter WHERE id = 1;
UPDATE counter SET last_seq = last_seq + 1 WHERE id = 1;
DELETE FROM tombstones WHERE zone = 'Presence' AND name = 'hb' || :d;
SELECT 1 FROM meta WHERE key = 'listening_until';
COMMIT;
\endpipeline
