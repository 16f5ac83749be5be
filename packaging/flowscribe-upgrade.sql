-- Turns a store of the first schema (one table of lines, a view that parsed them at every read)
-- into the one of flowscribe.sql, which it loads from beside itself: each row typed by
-- flowscribe_fields() and moved to its day's partition, in one transaction, so that it is done
-- whole or not at all. The retention is set to keep the oldest row; lower keep_days after.
-- Run it as the schema's owner, with the receiver already writing its spool (STORE.md):
-- psql -d flowscribe -f flowscribe-upgrade.sql
\set ON_ERROR_STOP on
BEGIN;
ALTER TABLE flowscribe_line RENAME TO flowscribe_line_first;
DROP VIEW flowscribe_event;
DROP INDEX flowscribe_line_once, flowscribe_line_received_at, flowscribe_line_host;

\ir flowscribe.sql

-- A partition for each day that has rows, and a retention that keeps them all.
DO $$
DECLARE
    day date;
BEGIN
    FOR day IN SELECT DISTINCT (received_at AT TIME ZONE 'UTC')::date
               FROM flowscribe_line_first ORDER BY 1 LOOP
        CONTINUE WHEN to_regclass('flowscribe_line_' || to_char(day, 'YYYYMMDD')) IS NOT NULL;
        EXECUTE format('CREATE TABLE %I PARTITION OF flowscribe_line FOR VALUES FROM (%L) TO (%L)',
                       'flowscribe_line_' || to_char(day, 'YYYYMMDD'),
                       day::timestamp AT TIME ZONE 'UTC', (day + 1)::timestamp AT TIME ZONE 'UTC');
    END LOOP;
END
$$;
UPDATE flowscribe_settings
SET keep_days = greatest(keep_days,
                         (SELECT (now() AT TIME ZONE 'UTC')::date
                                 - min((received_at AT TIME ZONE 'UTC')::date) + 1
                          FROM flowscribe_line_first));

-- Each host's rows of a day together, as the loader stores them.
INSERT INTO flowscribe_line
SELECT l.received_at, f.time, l.file_offset, f.src_port, f.dst_port, f.pid, f.protocol_number,
       f.icmp_type, f.icmp_code, l.host, f.kind, f.direction, f.protocol, f.src, f.dst, f.app,
       l.line
FROM flowscribe_line_first AS l
CROSS JOIN LATERAL flowscribe_fields(l.line) AS f
ORDER BY (l.received_at AT TIME ZONE 'UTC')::date, l.host, l.file_offset;

DROP TABLE flowscribe_line_first;
COMMIT;
ANALYZE flowscribe_line;
