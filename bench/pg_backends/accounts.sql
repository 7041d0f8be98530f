-- :accounts schemas shaped as an account's (the tables a heartbeat touches), a0001 ...
SELECT format('CREATE SCHEMA a%1$s;
CREATE TABLE a%1$s.counter(id int PRIMARY KEY, last_seq bigint NOT NULL);
INSERT INTO a%1$s.counter VALUES (1, 0);
CREATE TABLE a%1$s.records(zone text, name text, type text, created float8, modified float8,
                           seq bigint, fields bytea, PRIMARY KEY (zone, name));
CREATE INDEX ON a%1$s.records(zone, seq);
CREATE TABLE a%1$s.tombstones(zone text, name text, type text, seq bigint, deleted float8,
                              PRIMARY KEY (zone, name));
CREATE INDEX ON a%1$s.tombstones(zone, seq);
CREATE TABLE a%1$s.events(seq bigint PRIMARY KEY, zone text, name text, type text, kind int);
CREATE TABLE a%1$s.meta(key text PRIMARY KEY, value bytea);', i)
FROM generate_series(1, :accounts) AS i
\gexec
