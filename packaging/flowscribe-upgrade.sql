-- Turns a store of an earlier schema into the one of flowscribe.sql, which it loads from beside
-- itself, in one transaction, so that it is done whole or not at all. From the first schema (one
-- table of lines, a view that parsed them at every read) each row is typed by
-- flowscribe_fields(); from the second (typed rows with their names and lines as text) the
-- settings are kept. Either way each row is moved to its day's partition, its names turned to
-- their numbers and its line kept only where its columns do not give it back, and the
-- retention is set to keep the oldest row (lower keep_days after). It needs room for the new
-- rows beside the old until it commits: about a third of the old table's size. Run it as the
-- schema's owner, with the receiver already writing its spool and the loader stopped (STORE.md):
-- psql -d flowscribe -f flowscribe-upgrade.sql
\set ON_ERROR_STOP on
BEGIN;
-- A load that is under way ends first.
SELECT pg_advisory_xact_lock(hashtext('flowscribe_store'));
SELECT relkind = 'p' AS second_schema FROM pg_class WHERE oid = 'flowscribe_line'::regclass
\gset
ALTER TABLE flowscribe_line RENAME TO flowscribe_line_old;
DROP VIEW flowscribe_event;
\if :second_schema
DROP INDEX flowscribe_line_host, flowscribe_line_host_kind, flowscribe_line_src,
    flowscribe_line_dst, flowscribe_line_received_at;
DROP FUNCTION flowscribe_fields(text), flowscribe_batch(), flowscribe_store(),
    flowscribe_maintain();
ALTER TABLE flowscribe_settings RENAME TO flowscribe_settings_old;
-- The old days out of the way of the new ones' names.
DO $$
DECLARE
    name text;
BEGIN
    FOR name IN SELECT c.relname FROM pg_inherits AS i JOIN pg_class AS c ON c.oid = i.inhrelid
                WHERE i.inhparent = 'flowscribe_line_old'::regclass LOOP
        EXECUTE format('ALTER TABLE %I RENAME TO %I', name, 'old_' || name);
    END LOOP;
END
$$;
\else
DROP INDEX flowscribe_line_once, flowscribe_line_received_at, flowscribe_line_host;
\endif

\ir flowscribe.sql

-- The old rows with their fields, as a batch holds them.
\if :second_schema
UPDATE flowscribe_settings AS s
SET keep_days = o.keep_days, ahead_days = o.ahead_days, repeat_window = o.repeat_window
FROM flowscribe_settings_old AS o;
DROP TABLE flowscribe_settings_old;
CREATE TEMP VIEW flowscribe_old AS
SELECT received_at, host, file_offset, time, kind, direction, protocol, protocol_number, src,
       src_port, dst, dst_port, icmp_type, icmp_code, app, pid, line
FROM flowscribe_line_old;
\else
-- parsed once, here
CREATE TEMP TABLE flowscribe_old AS
SELECT l.received_at, l.host, l.file_offset, f.time, f.kind, f.direction, f.protocol,
       f.protocol_number, f.src, f.src_port, f.dst, f.dst_port, f.icmp_type, f.icmp_code, f.app,
       f.pid, l.line
FROM flowscribe_line_old AS l
CROSS JOIN LATERAL flowscribe_fields(l.line) AS f;
\endif

-- A partition for each day that has rows, and a retention that keeps them all.
DO $$
DECLARE
    day date;
BEGIN
    FOR day IN SELECT DISTINCT (received_at AT TIME ZONE 'UTC')::date
               FROM pg_temp.flowscribe_old ORDER BY 1 LOOP
        CONTINUE WHEN to_regclass('flowscribe_line_' || to_char(day, 'YYYYMMDD')) IS NOT NULL;
        PERFORM flowscribe_make_day(day);
    END LOOP;
END
$$;
UPDATE flowscribe_settings
SET keep_days = greatest(keep_days,
                         (SELECT (now() AT TIME ZONE 'UTC')::date
                                 - min((received_at AT TIME ZONE 'UTC')::date) + 1
                          FROM pg_temp.flowscribe_old));

-- The names, then the rows: each host's rows of a day together, as the loader stores them.
-- The old line is kept where the columns do not give it back (as flowscribe-store-load
-- decides for a new one).
INSERT INTO flowscribe_host (name)
SELECT DISTINCT host FROM pg_temp.flowscribe_old ORDER BY 1;
INSERT INTO flowscribe_app (name)
SELECT DISTINCT app FROM pg_temp.flowscribe_old WHERE app IS NOT NULL ORDER BY 1;
INSERT INTO flowscribe_line
SELECT received_at, time, file_offset, host_id, app_id, src, dst, src_port, dst_port, pid,
       protocol_number, icmp_type, icmp_code, kind, direction, protocol,
       -- each DESTROY row left for the DESTROY question to look at
       CASE WHEN kind = 'D' THEN false END,
       CASE WHEN flowscribe_text(time, kind, direction, protocol, protocol_number, src, src_port,
                                 dst, dst_port, icmp_type, icmp_code, app, pid) = line
            THEN NULL ELSE convert_to(line, 'UTF8') END
FROM (SELECT o.received_at, o.time, o.file_offset, h.id AS host_id, a.id AS app_id,
             flowscribe_address_code(o.src) AS src, flowscribe_address_code(o.dst) AS dst,
             o.src_port, o.dst_port, o.pid, o.protocol_number, o.icmp_type, o.icmp_code,
             o.kind::"char" AS kind, o.direction::"char" AS direction,
             o.protocol::"char" AS protocol, o.app, o.line
      FROM pg_temp.flowscribe_old AS o
      JOIN flowscribe_host AS h ON h.name = o.host
      LEFT JOIN flowscribe_app AS a ON a.name = o.app) AS o
ORDER BY (received_at AT TIME ZONE 'UTC')::date, host_id, file_offset;

\if :second_schema
DROP VIEW pg_temp.flowscribe_old;
\else
DROP TABLE pg_temp.flowscribe_old;
\endif
DROP TABLE flowscribe_line_old;
COMMIT;
ANALYZE flowscribe_host, flowscribe_app, flowscribe_line;
