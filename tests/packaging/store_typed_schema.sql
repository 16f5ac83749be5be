-- The central store's second schema, as the packages that typed its rows into columns of text
-- shipped it: what packaging/flowscribe-upgrade.sql starts from too (store_test.py, case upgrade).

-- The central store of the connection record in PostgreSQL: one row per event line, its fields
-- in typed columns beside the line, in a partition per day of the receive time. The loader
-- (flowscribe-store-load) writes the rows; a view keeps the name readers know; roles for the
-- loader and for readers. Load it once into the store's database:
-- psql -d flowscribe -f flowscribe.sql

-- One row per event line, parsed once, when it is stored, with the expression of
-- line-format.regex. A line the expression does not take has its typed columns empty, and so
-- has a field that the expression takes but no value of its type holds (a date that is not in
-- the calendar, an octet over 255, a pid past 32 bits): nothing here can refuse a row. `time`
-- is the sender's local time as the line gives it. Fixed-width columns come first, widest
-- first, so that none is padded.
CREATE TABLE flowscribe_line (
    received_at     timestamptz NOT NULL,  -- when the receiver took the line
    time            timestamp,
    file_offset     bigint,                -- where the line starts in the sender's log file
    src_port        integer,
    dst_port        integer,
    pid             integer,
    protocol_number smallint,
    icmp_type       smallint,
    icmp_code       smallint,
    host            text        NOT NULL,  -- the sender, named from the address it connected from
    kind            text,
    direction       text,
    protocol        text,
    src             inet,
    dst             inet,
    app             text,
    line            text        NOT NULL   -- the event line as the sender's daemon wrote it
) PARTITION BY RANGE (received_at);

-- Each index is made on every day's partition. A host's rows and a line sent twice are found
-- by host and offset; the loader stores each batch in host and offset order, so a host's rows
-- of a day lie together. A host's lines of one kind over a time range, and the NEW lines to or
-- from an address, carry what the README's questions count by, so that those are answered
-- from the indexes alone (an index with included columns keeps no duplicates together: these
-- take about 30 to 110 bytes a row). Rows arrive in time order, so a block range index finds a
-- time range within a day.
CREATE INDEX flowscribe_line_host ON flowscribe_line (host, file_offset);
CREATE INDEX flowscribe_line_host_kind ON flowscribe_line (host, kind, received_at)
    INCLUDE (app, time);
CREATE INDEX flowscribe_line_src ON flowscribe_line (src) INCLUDE (received_at, host, app, time)
    WHERE kind = 'NEW';
CREATE INDEX flowscribe_line_dst ON flowscribe_line (dst)
    INCLUDE (received_at, host, app, time, src) WHERE kind = 'NEW';
CREATE INDEX flowscribe_line_received_at ON flowscribe_line USING brin (received_at);

-- The README's questions over a fleet's day are estimated dear enough that PostgreSQL would
-- compile each first (JIT), which costs more than it saves on these plans: over 100 million
-- rows the DESTROY question took 2.4 s with it and 0.9 s without. Off for this database's
-- sessions; one may turn it on again with SET jit = on. Loaded by a role that may not alter
-- the database, the schema is whole all the same, with the server's own setting.
DO $$
BEGIN
    EXECUTE format('ALTER DATABASE %I SET jit = off', current_database());
EXCEPTION WHEN insufficient_privilege THEN
    RAISE NOTICE 'jit stays as the server sets it: %', SQLERRM;
END
$$;

-- The name and columns readers have known: the lines with their fields.
CREATE VIEW flowscribe_event AS
SELECT received_at, host, time, kind, direction, protocol, protocol_number, src, src_port, dst,
       dst_port, icmp_type, icmp_code, app, pid, line
FROM flowscribe_line;

-- How many days of partitions are kept and made ahead, and how far back repeats are looked for;
-- the operator sets them (README):
-- UPDATE flowscribe_settings SET keep_days = 90;
CREATE TABLE flowscribe_settings (
    one        boolean PRIMARY KEY DEFAULT true CHECK (one),
    keep_days  integer NOT NULL DEFAULT 30 CHECK (keep_days >= 1),
    ahead_days integer NOT NULL DEFAULT 3 CHECK (ahead_days >= 1),
    -- how long after a line's first copy a second one is still known for a repeat
    repeat_window interval NOT NULL DEFAULT '1 day' CHECK (repeat_window >= '0')
);
INSERT INTO flowscribe_settings DEFAULT VALUES;

-- The fields of `line` as the expression of line-format.regex parses them (its named groups
-- written as plain ones, which PostgreSQL's expressions lack), typed as the table's columns
-- are, by the rules above; all empty for a line it does not take. The loader parses with the
-- file itself; this is for the rows of the store's first form (flowscribe-upgrade.sql), and
-- the store's test checks that both give the same columns.
CREATE FUNCTION flowscribe_fields(line text,
    OUT "time" timestamp, OUT kind text, OUT direction text, OUT protocol text,
    OUT protocol_number smallint, OUT src inet, OUT src_port integer, OUT dst inet,
    OUT dst_port integer, OUT icmp_type smallint, OUT icmp_code smallint, OUT app text,
    OUT pid integer)
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
SET search_path = pg_catalog
AS $body$
DECLARE
    f text[] := regexp_match(line, '^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[(NEW|DESTROY) *\] \[(LOOP|OUT|IN|FWD) *\] (TCP|UDP|ICMP|OTHER)(?:\((\d{1,3})\))? (\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))? (<=>|==>|<==|-->) (\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))?(?: \[type=(\d{1,3}) code=(\d{1,3})\])?(?: \[app:(.*) pid:(-?\d+)\])?$');
    stamp integer[];
BEGIN
    IF f IS NULL THEN
        RETURN;
    END IF;
    -- year, month, day, hour, minute, second: digits, as the expression has them
    stamp := ARRAY[substr(f[1], 1, 4), substr(f[1], 6, 2), substr(f[1], 9, 2),
                   substr(f[1], 12, 2), substr(f[1], 15, 2), substr(f[1], 18, 2)]::integer[];
    IF stamp[1] >= 1 AND stamp[2] BETWEEN 1 AND 12 AND stamp[3] >= 1 AND stamp[4] < 24
       AND stamp[5] < 60 AND stamp[6] < 60 THEN
        IF stamp[3] <= extract(day FROM make_date(stamp[1], stamp[2], 1)
                                         + interval '1 month - 1 day') THEN
            "time" := make_timestamp(stamp[1], stamp[2], stamp[3], stamp[4], stamp[5], stamp[6]);
        END IF;
    END IF;
    kind := f[2];
    direction := f[3];
    protocol := f[4];
    protocol_number := f[5]::smallint;
    IF 255 >= ALL (string_to_array(f[6], '.')::integer[]) THEN
        src := f[6]::inet;
    END IF;
    src_port := f[7]::integer;
    IF 255 >= ALL (string_to_array(f[9], '.')::integer[]) THEN
        dst := f[9]::inet;
    END IF;
    dst_port := f[10]::integer;
    icmp_type := f[11]::smallint;
    icmp_code := f[12]::smallint;
    app := f[13];
    IF f[14]::numeric BETWEEN -2147483648 AND 2147483647 THEN
        pid := f[14]::integer;
    END IF;
END
$body$;

-- The loader's rows on their way: this session's table pg_temp.flowscribe_batch, which this makes
-- empty, and which goes at the end of the transaction. The loader copies a batch into it,
-- typed, and then calls flowscribe_store(). It belongs to the schema's owner, so that the
-- loader may only insert into it.
CREATE FUNCTION flowscribe_batch() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    CREATE TEMP TABLE flowscribe_batch (LIKE flowscribe_line) ON COMMIT DROP;
    GRANT INSERT ON pg_temp.flowscribe_batch TO flowscribe_writer;
END
$$;

-- Moves the rows of this session's batch (flowscribe_batch()) to flowscribe_line,
-- but for repeats: a line that arrives a second time (RELP sends again what was not
-- acknowledged, imfile reads again after a crash) has the same host, offset and text, and is
-- left out when another copy came in the same batch, or is stored with a receive time within
-- repeat_window of its own. Two different lines never share all three: a file's offsets only
-- restart in the next file, and the line carries its second. The text alone would not do, as
-- two equal lines in one second are common (two pings of one address, the DESTROY lines of a
-- flush). Rows without an offset are never taken for repeats. Rows go in host and offset order,
-- so that a host's rows of a day lie together on disk. Batches are moved one at a time, so
-- each sees the ones before.
--
-- It runs with its owner's rights, so that the loader may add rows without reading any: it
-- returns nothing, and reads no input but the caller's batch, which must be the table that
-- flowscribe_batch() made (a view or a table of the caller's own in its place could run the
-- caller's code with these rights).
CREATE FUNCTION flowscribe_store() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
-- a batch of ten seconds at fleet rate is sorted in memory; compiling the statement would cost
-- more than it saves
SET work_mem = '256MB'
SET jit = off
AS $$
DECLARE
    window_length interval := (SELECT repeat_window FROM flowscribe_settings);
BEGIN
    IF NOT EXISTS (SELECT FROM pg_class
                   WHERE oid = to_regclass('pg_temp.flowscribe_batch') AND relkind = 'r'
                     AND relowner = current_user::regrole) THEN
        RAISE EXCEPTION 'permission denied: the batch is not the one flowscribe_batch() makes'
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    PERFORM pg_advisory_xact_lock(hashtext('flowscribe_store'));
    INSERT INTO flowscribe_line
    SELECT received_at, time, file_offset, src_port, dst_port, pid, protocol_number, icmp_type,
           icmp_code, host, kind, direction, protocol, src, dst, app, line
    FROM (SELECT b.*, row_number() OVER (PARTITION BY host, file_offset, line
                                         ORDER BY received_at) AS copy
          FROM pg_temp.flowscribe_batch AS b) AS b
    WHERE (file_offset IS NULL OR copy = 1)
      AND NOT EXISTS (
          SELECT FROM flowscribe_line AS l
          WHERE l.host = b.host AND l.file_offset = b.file_offset AND l.line = b.line
            AND l.received_at BETWEEN b.received_at - window_length
                                  AND b.received_at + window_length)
    ORDER BY host, file_offset;
END
$$;

-- Makes the partitions of today and of ahead_days after it, and drops those of the days before
-- the last keep_days (both from flowscribe_settings). Days are UTC days. A partition is named
-- flowscribe_line_YYYYMMDD after its day; tables attached under other names are left alone. A
-- step that waits more than two seconds for a lock (a long query reading the table) is left
-- for the next call. Returns what it did, one line per partition. The loader calls it before
-- each batch, so that the partitions are there before the first row of a day.
CREATE FUNCTION flowscribe_maintain() RETURNS SETOF text
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
    settings flowscribe_settings;
    today date := (now() AT TIME ZONE 'UTC')::date;
    day date;
    name text;
BEGIN
    SELECT * INTO settings FROM flowscribe_settings;
    PERFORM set_config('lock_timeout', '2s', true);
    FOR day IN SELECT generate_series(today, today + settings.ahead_days, '1 day')::date LOOP
        name := 'flowscribe_line_' || to_char(day, 'YYYYMMDD');
        CONTINUE WHEN to_regclass(name) IS NOT NULL;
        BEGIN
            EXECUTE format('CREATE TABLE %I PARTITION OF flowscribe_line '
                           'FOR VALUES FROM (%L) TO (%L)', name,
                           day::timestamp AT TIME ZONE 'UTC',
                           (day + 1)::timestamp AT TIME ZONE 'UTC');
            RETURN NEXT 'made ' || name;
        EXCEPTION WHEN lock_not_available THEN
            RETURN NEXT 'left ' || name || ' for later: the table is in use';
        END;
    END LOOP;
    FOR name IN
        SELECT c.relname FROM pg_inherits AS i JOIN pg_class AS c ON c.oid = i.inhrelid
        WHERE i.inhparent = 'flowscribe_line'::regclass
          AND c.relname ~ '^flowscribe_line_\d{8}$'
          AND to_date(substr(c.relname, 17), 'YYYYMMDD') < today - settings.keep_days + 1
        ORDER BY c.relname
    LOOP
        BEGIN
            EXECUTE format('DROP TABLE %I', name);
            RETURN NEXT 'dropped ' || name;
        EXCEPTION WHEN lock_not_available THEN
            RETURN NEXT 'left ' || name || ' for later: the table is in use';
        END;
    END LOOP;
END
$$;

-- Who may do what. The loader's role is given flowscribe_writer (README): it may call the three
-- functions and copy rows into its batch, and nothing else; through it no row can be read,
-- changed or deleted. The people who query are members of flowscribe_reader, which may read
-- the table and the view and nothing else. Roles belong to the whole cluster, so a load into a
-- second database finds them made.
DO $$
BEGIN
    CREATE ROLE flowscribe_reader NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
    NULL;
END
$$;
DO $$
BEGIN
    CREATE ROLE flowscribe_writer NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
    NULL;
END
$$;
REVOKE ALL ON FUNCTION flowscribe_batch(), flowscribe_store(), flowscribe_maintain() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION flowscribe_batch(), flowscribe_store(), flowscribe_maintain()
    TO flowscribe_writer;
GRANT SELECT ON flowscribe_line, flowscribe_event TO flowscribe_reader;
SELECT flowscribe_maintain();
