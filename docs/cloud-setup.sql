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
-- (the transaction counter).

SELECT 'CREATE DATABASE korvaline' WHERE NOT EXISTS (
    SELECT FROM pg_database WHERE datname = 'korvaline') \gexec

-- Accounts work in "korvaline" alone: the activity views of any other database show the whole
-- server, and their revocations below are made in "korvaline" only.
REVOKE ALL ON DATABASE korvaline FROM PUBLIC;
REVOKE CONNECT, TEMPORARY ON DATABASE postgres, template1 FROM PUBLIC;

\connect korvaline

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
    LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', object);
    END LOOP;
END
$$;

-- Adding an account: CALL korvaline_admin.add_account('anna'); then give the role a password
-- with psql's \password anna (it sends the password hashed, never in clear).
CREATE SCHEMA IF NOT EXISTS korvaline_admin;
REVOKE ALL ON SCHEMA korvaline_admin FROM PUBLIC;

CREATE OR REPLACE PROCEDURE korvaline_admin.add_account(account name)
LANGUAGE plpgsql
SET search_path = pg_catalog
AS $$
BEGIN
    EXECUTE format('CREATE ROLE %I LOGIN', account);
    EXECUTE format('GRANT CONNECT ON DATABASE korvaline TO %I', account);
    -- Its own, granted to no one else: its tables and their locks are out of other accounts'
    -- reach.
    EXECUTE format('CREATE SCHEMA AUTHORIZATION %I', account);
END
$$;
REVOKE ALL ON PROCEDURE korvaline_admin.add_account(name) FROM PUBLIC;
