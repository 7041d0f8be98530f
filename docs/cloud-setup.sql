-- The Korvaline cloud database on a PostgreSQL 15 (or later) server, as its superuser:
--
--     sudo -u postgres psql -v ON_ERROR_STOP=1 -f - <cloud-setup.sql
--
-- Makes the database "korvaline" and closes what would let one account watch another, then
-- leaves a procedure that adds an account (a login role and a schema of its own). Running it
-- again changes nothing that is already so; run it again after a major upgrade of PostgreSQL,
-- which may bring new catalogs and functions.
--
-- What one account can still learn of another is listed in docs/CLOUD.md: that the account
-- exists (its role and schema names), and counters of the whole server that every write moves
-- (the transaction counter). So is what an account can still do to the server's resources.

SELECT 'CREATE DATABASE korvaline' WHERE NOT EXISTS (
    SELECT FROM pg_database WHERE datname = 'korvaline') \gexec

-- Accounts work in "korvaline" alone: the activity views of any other database show the whole
-- server, and their revocations below are made in "korvaline" only.
REVOKE ALL ON DATABASE korvaline FROM PUBLIC;
REVOKE CONNECT, TEMPORARY ON DATABASE postgres, template1 FROM PUBLIC;

\connect korvaline
-- Quiet about what a run before already made ("... does not exist, skipping").
SET client_min_messages = warning;

REVOKE ALL ON SCHEMA public FROM PUBLIC;

DO $$
DECLARE
    object text;
BEGIN
    -- Every catalog table and view: they show other accounts' tables, their sizes and row
    -- counts (pg_class), their sessions (pg_stat_activity), locks (pg_locks), read and write
    -- counters (pg_stat_*, pg_statio_*). The program reads only pg_namespace and pg_roles,
    -- which show which roles and schemas exist, that is which accounts there are.
    FOR object IN
        SELECT c.oid::regclass::text FROM pg_class c
        WHERE c.relnamespace IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace)
          AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
          AND c.oid NOT IN ('pg_catalog.pg_namespace'::regclass, 'pg_catalog.pg_roles'::regclass)
    LOOP
        EXECUTE format('REVOKE ALL ON %s FROM PUBLIC', object);
    END LOOP;

    -- The functions beneath those views, which take any object id or process id: statistics,
    -- sizes and files of relations, sessions and their locks, other sessions' transactions and
    -- the server's write position. txid_current and txid_status stay: the program needs them.
    FOR object IN
        SELECT p.oid::regprocedure::text FROM pg_proc p
        WHERE p.pronamespace = 'pg_catalog'::regnamespace
          AND (p.proname LIKE 'pg\_stat\_%'
               OR p.proname IN (
                   'pg_lock_status', 'pg_blocking_pids', 'pg_safe_snapshot_blocking_pids',
                   'pg_isolation_test_session_is_blocked', 'pg_get_multixact_members',
                   'pg_relation_size', 'pg_total_relation_size', 'pg_table_size',
                   'pg_indexes_size', 'pg_relation_filenode', 'pg_relation_filepath',
                   'pg_filenode_relation', 'pg_database_size', 'pg_tablespace_size',
                   'pg_prepared_xact', 'pg_get_replication_slots', 'pg_get_shmem_allocations',
                   'pg_cancel_backend', 'pg_terminate_backend', 'pg_notification_queue_usage',
                   'pg_current_snapshot', 'txid_current_snapshot', 'pg_last_committed_xact',
                   'pg_xact_commit_timestamp', 'pg_xact_commit_timestamp_origin',
                   'pg_current_wal_lsn', 'pg_current_wal_insert_lsn', 'pg_current_wal_flush_lsn',
                   'pg_last_wal_receive_lsn', 'pg_last_wal_replay_lsn',
                   'pg_last_xact_replay_timestamp'))
          -- Levers on what all accounts share, which the program never uses. Advisory locks, of
          -- any kind, fill the server's one lock table (then no one logs in: "out of shared
          -- memory"); large objects live outside the account's schema; the control file, and
          -- the definitions of other accounts' tables, indexes and constraints by object id.
          OR p.proname LIKE 'pg\_advisory\_%' OR p.proname LIKE 'pg\_try\_advisory\_%'
          OR p.proname LIKE 'lo\_%' OR p.proname IN ('loread', 'lowrite')
          OR p.proname LIKE 'pg\_control\_%'
          OR (p.proname LIKE 'pg\_get\_%' AND p.proname <> 'pg_get_keywords')
    LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', object);
    END LOOP;
END
$$;

-- An account makes its own tables (the program's set-up), so nothing else: a count of objects of
-- its own is all that bounds the locks one transaction holds (one per table or index it
-- touches, in the server's one lock table) and what a drop of them all locks at once. Functions,
-- types, sequences, views and the like it never needs.
CREATE SCHEMA IF NOT EXISTS korvaline_admin;
REVOKE ALL ON SCHEMA korvaline_admin FROM PUBLIC;

CREATE OR REPLACE FUNCTION korvaline_admin.account_ddl() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog
AS $$
BEGIN
    IF (SELECT rolsuper FROM pg_roles WHERE rolname = session_user) THEN
        RETURN;
    END IF;
    IF tg_tag NOT IN ('CREATE SCHEMA', 'CREATE TABLE', 'CREATE INDEX', 'ALTER TABLE',
                      'DROP TABLE', 'DROP INDEX') THEN
        RAISE EXCEPTION 'an account may not %', lower(tg_tag)
            USING ERRCODE = 'insufficient_privilege';
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION korvaline_admin.account_relations() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog
AS $$
DECLARE
    owner oid := (SELECT oid FROM pg_roles WHERE rolname = session_user);
BEGIN
    IF (SELECT rolsuper FROM pg_roles WHERE oid = owner) THEN
        RETURN;
    END IF;
    -- Tables and indexes in the account's schemas, with their TOAST tables and indexes.
    IF (SELECT count(*) + count(*) FILTER (WHERE c.reltoastrelid <> 0) * 2
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspowner = owner) > 96 THEN
        RAISE EXCEPTION 'an account keeps at most 96 tables and indexes'
            USING ERRCODE = 'program_limit_exceeded';
    END IF;
END
$$;
REVOKE ALL ON FUNCTION korvaline_admin.account_ddl(), korvaline_admin.account_relations()
    FROM PUBLIC;

DROP EVENT TRIGGER IF EXISTS korvaline_account_ddl;
CREATE EVENT TRIGGER korvaline_account_ddl ON ddl_command_start
    EXECUTE FUNCTION korvaline_admin.account_ddl();
DROP EVENT TRIGGER IF EXISTS korvaline_account_relations;
CREATE EVENT TRIGGER korvaline_account_relations ON ddl_command_end
    EXECUTE FUNCTION korvaline_admin.account_relations();

-- What an account may take of the server, given with the computers it has (4 unless said):
-- each computer opens at most two connections (its working one, and the listening one while it
-- watches), and two more cover connections the server has not yet seen go after a computer
-- changed network. Temporary files are capped per process (the role cannot raise the cap, only
-- the superuser may set it). Run it again to change an account's computers:
--     CALL korvaline_admin.set_account_limits('anna', 6);
CREATE OR REPLACE PROCEDURE korvaline_admin.set_account_limits(account name,
                                                                computers integer DEFAULT 4)
LANGUAGE plpgsql
SET search_path = pg_catalog
AS $$
BEGIN
    IF computers IS NULL OR computers < 1 OR computers > 1000 THEN
        RAISE EXCEPTION 'computers must be 1 to 1000, not %', computers;
    END IF;
    EXECUTE format('ALTER ROLE %I CONNECTION LIMIT %s', account, 2 * computers + 2);
    EXECUTE format('ALTER ROLE %I IN DATABASE korvaline SET temp_file_limit = %L', account,
                   '64MB');
END
$$;
REVOKE ALL ON PROCEDURE korvaline_admin.set_account_limits(name, integer) FROM PUBLIC;

-- Adding an account: CALL korvaline_admin.add_account('anna'); (or add_account('anna', 6) for
-- six computers) then give the role a password with psql's \password anna (it sends the password
-- hashed, never in clear).
DROP PROCEDURE IF EXISTS korvaline_admin.add_account(name);
CREATE OR REPLACE PROCEDURE korvaline_admin.add_account(account name, computers integer DEFAULT 4)
LANGUAGE plpgsql
SET search_path = pg_catalog
AS $$
BEGIN
    EXECUTE format('CREATE ROLE %I LOGIN', account);
    CALL korvaline_admin.set_account_limits(account, computers);
    EXECUTE format('GRANT CONNECT ON DATABASE korvaline TO %I', account);
    -- Its own, granted to no one else: its tables and their locks are out of other accounts'
    -- reach.
    EXECUTE format('CREATE SCHEMA AUTHORIZATION %I', account);
END
$$;
REVOKE ALL ON PROCEDURE korvaline_admin.add_account(name, integer) FROM PUBLIC;
