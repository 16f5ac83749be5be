-- The central store's first schema, as the packages before typed rows and partitions shipped
-- it: what packaging/flowscribe-upgrade.sql starts from (store_test.py, case upgrade).

-- One row per event line. Nothing here can refuse a row, so the receiver's rows are never
-- stuck behind one it cannot store.
CREATE TABLE flowscribe_line (
    received_at timestamptz NOT NULL,  -- when the receiver took the line
    host        text        NOT NULL,  -- the sender, named from the address it connected from
    file_offset bigint,                -- where the line starts in the sender's log file
    line        text        NOT NULL   -- the event line as the sender's daemon wrote it
);

-- A line that arrives a second time (RELP sends again what was not acknowledged, imfile reads
-- again after a crash) has the same host, offset and text, and the receiver's INSERT ... ON
-- CONFLICT DO NOTHING leaves it out. Two different lines never share all three: a file's
-- offsets only restart in the next file, and the line carries its second. The text alone
-- would not do, as two equal lines in one second are common (two pings of one address, the
-- DESTROY lines of a flush). Rows without an offset are never taken for repeats.
CREATE UNIQUE INDEX flowscribe_line_once ON flowscribe_line (host, file_offset, md5(line));

-- Rows arrive in time order, so a block range index finds a time range for almost nothing.
CREATE INDEX flowscribe_line_received_at ON flowscribe_line USING brin (received_at);
CREATE INDEX flowscribe_line_host ON flowscribe_line (host, received_at);

-- Each line's fields, parsed when the view is read with the expression of line-format.regex
-- (its named groups written as plain ones, which PostgreSQL's expressions lack). A line the
-- expression does not take has its columns empty. `time` is the sender's local time as the
-- line gives it.
CREATE VIEW flowscribe_event AS
SELECT l.received_at,
       l.host,
       f[1]::timestamp AS time,
       f[2] AS kind,
       f[3] AS direction,
       f[4] AS protocol,
       f[5]::smallint AS protocol_number,
       f[6]::inet AS src,
       f[7]::integer AS src_port,
       f[9]::inet AS dst,
       f[10]::integer AS dst_port,
       f[11]::smallint AS icmp_type,
       f[12]::smallint AS icmp_code,
       f[13] AS app,
       f[14]::integer AS pid,
       l.line
FROM flowscribe_line AS l
CROSS JOIN LATERAL regexp_match(l.line, '^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[(NEW|DESTROY) *\] \[(LOOP|OUT|IN|FWD) *\] (TCP|UDP|ICMP|OTHER)(?:\((\d{1,3})\))? (\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))? (<=>|==>|<==|-->) (\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))?(?: \[type=(\d{1,3}) code=(\d{1,3})\])?(?: \[app:(.*) pid:(-?\d+)\])?$') AS f;

-- Who may do what. The receiver's role is granted INSERT on flowscribe_line alone (README):
-- through it no row can be read, changed or deleted. The people who query are members of
-- flowscribe_reader, which may read the table and the view and nothing else. Roles belong to
-- the whole cluster, so a load into a second database finds this one made.
DO $$
BEGIN
    CREATE ROLE flowscribe_reader NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
    NULL;
END
$$;
GRANT SELECT ON flowscribe_line, flowscribe_event TO flowscribe_reader;
