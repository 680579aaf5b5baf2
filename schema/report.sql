-- Report database (INI section db_report): written by the statistics job,
-- read by the query service. Every time is UTC.
--
-- The report tables compare their ids and names byte for byte, trailing
-- blanks included (utf8mb4_nopad_bin): "u1" and "u1 " are two users, as the
-- job counts them, so they get two rows and a query for one never sums the
-- other. schema/migrate-nopad-report.sql converts tables made before.

CREATE TABLE IF NOT EXISTS cr_report_status (
  status_id     VARCHAR(8)   NOT NULL,           -- "002" hourly, "003" overview
  status_code   VARCHAR(16)  NOT NULL DEFAULT 'OK',
  status_dt     DATETIME     NOT NULL,           -- start of the next hour to compute
  status_dt_tmp DATETIME     NULL,               -- end of the hour under way
  status_name   VARCHAR(255) NOT NULL DEFAULT '',
  status_info   VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (status_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The hourly tables are clustered on their natural key (subject, then dt), so
-- that one subject's hours share pages: a range of a subject reads a few pages
-- rather than one per hour. id is kept (indexed) for tools that still read it.
-- schema/migrate-natural-key.sql converts tables made before.
--
-- They are partitioned by month of dt: partition pYYYYMM holds the rows of
-- that month (the lowest one also every earlier row), p_future every row past
-- the last month. The job splits p_future ahead of time (the current month
-- and the next two) and, with keep_hourly_days set, drops whole months whose
-- rows are all older (cr_hourly_detail, below). A new table has p_future
-- only; schema/migrate-partitions.sql partitions tables made before.

-- One row per root user and hour; dt is the START of the hour.
CREATE TABLE IF NOT EXISTS cr_data_by_root_user_hour (
  id               BIGINT       NOT NULL AUTO_INCREMENT,
  traffic_up       BIGINT       NOT NULL DEFAULT 0,
  traffic_down     BIGINT       NOT NULL DEFAULT 0,
  period_up        INT          NOT NULL DEFAULT 0,
  period_down      INT          NOT NULL DEFAULT 0,
  max_bitrate_up   BIGINT       NOT NULL DEFAULT 0,
  max_bitrate_down BIGINT       NOT NULL DEFAULT 0,
  min_bitrate_up   BIGINT       NOT NULL DEFAULT 0,
  min_bitrate_down BIGINT       NOT NULL DEFAULT 0,
  file_cnt_up_s1   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s2   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s3   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s4   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s5   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s6   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s7   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s8   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s9   INT          NOT NULL DEFAULT 0,
  file_cnt_up      INT          NOT NULL DEFAULT 0,
  file_cnt_down    INT          NOT NULL DEFAULT 0,
  package_cnt_up   INT          NOT NULL DEFAULT 0,
  package_cnt_down INT          NOT NULL DEFAULT 0,
  task_cnt_up      INT          NOT NULL DEFAULT 0,
  task_cnt_down    INT          NOT NULL DEFAULT 0,
  size             BIGINT       NOT NULL DEFAULT 0,
  user_id          VARCHAR(64)  NOT NULL,
  user_name        VARCHAR(255) NOT NULL DEFAULT '',
  dt               DATETIME     NOT NULL,
  PRIMARY KEY (user_id, dt),
  KEY idx_dt (dt),
  KEY idx_id (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin
  PARTITION BY RANGE COLUMNS(dt) (PARTITION p_future VALUES LESS THAN (MAXVALUE));

-- One row per project, user and hour; dt is the START of the hour. A project's
-- range is read through idx_project_dt.
CREATE TABLE IF NOT EXISTS cr_data_by_project_user_hour (
  id               BIGINT       NOT NULL AUTO_INCREMENT,
  traffic_up       BIGINT       NOT NULL DEFAULT 0,
  traffic_down     BIGINT       NOT NULL DEFAULT 0,
  period_up        INT          NOT NULL DEFAULT 0,
  period_down      INT          NOT NULL DEFAULT 0,
  max_bitrate_up   BIGINT       NOT NULL DEFAULT 0,
  max_bitrate_down BIGINT       NOT NULL DEFAULT 0,
  min_bitrate_up   BIGINT       NOT NULL DEFAULT 0,
  min_bitrate_down BIGINT       NOT NULL DEFAULT 0,
  file_cnt_up_s1   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s2   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s3   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s4   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s5   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s6   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s7   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s8   INT          NOT NULL DEFAULT 0,
  file_cnt_up_s9   INT          NOT NULL DEFAULT 0,
  file_cnt_up      INT          NOT NULL DEFAULT 0,
  file_cnt_down    INT          NOT NULL DEFAULT 0,
  package_cnt_up   INT          NOT NULL DEFAULT 0,
  package_cnt_down INT          NOT NULL DEFAULT 0,
  task_cnt_up      INT          NOT NULL DEFAULT 0,
  task_cnt_down    INT          NOT NULL DEFAULT 0,
  size             BIGINT       NOT NULL DEFAULT 0,
  user_id          VARCHAR(64)  NOT NULL,
  user_name        VARCHAR(255) NOT NULL DEFAULT '',
  project_id       VARCHAR(64)  NOT NULL,
  project_name     VARCHAR(255) NOT NULL DEFAULT '',
  dt               DATETIME     NOT NULL,
  PRIMARY KEY (project_id, user_id, dt),
  KEY idx_user_dt (user_id, dt),
  KEY idx_dt (dt),
  KEY idx_id (id),
  KEY idx_project_dt (project_id, dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin
  PARTITION BY RANGE COLUMNS(dt) (PARTITION p_future VALUES LESS THAN (MAXVALUE));

-- One row per company and hour. dt is the END of the hour as a DATETIME, so
-- the job's "delete ... where dt = ?" with the hour's end removes exactly the
-- rows of a recomputed hour; readers select dates by dt ranges. The unique
-- key makes a second row for a company and hour fail its insert instead of
-- doubling the company's figures; schema/migrate-overview-key.sql adds it to
-- a table made before.
CREATE TABLE IF NOT EXISTS cr_overview (
  id           BIGINT      NOT NULL AUTO_INCREMENT,
  cnt_n        BIGINT      NOT NULL DEFAULT 0,
  cnt_a        BIGINT      NOT NULL DEFAULT 0,
  size         BIGINT      NOT NULL DEFAULT 0,
  traffic_up   BIGINT      NOT NULL DEFAULT 0,
  traffic_down BIGINT      NOT NULL DEFAULT 0,
  dt           DATETIME    NOT NULL,
  company_id   VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (company_id, dt),
  UNIQUE KEY uk_dt_company (dt, company_id),
  KEY idx_id (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin
  PARTITION BY RANGE COLUMNS(dt) (PARTITION p_future VALUES LESS THAN (MAXVALUE));

-- One row per user created in an hour; dt is the END of the hour.
CREATE TABLE IF NOT EXISTS user_info_dt (
  id           BIGINT       NOT NULL AUTO_INCREMENT,
  user_id      VARCHAR(64)  NOT NULL,
  user_name    VARCHAR(255) NOT NULL DEFAULT '',
  product_code VARCHAR(64)  NOT NULL DEFAULT '',
  dt           DATETIME     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_dt (dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- The statistics job's lease: one row per lease name, held by one run at a
-- time across hosts (the pid file only keeps a second run off the same host).
-- A start takes the row when lock_until has passed by the database's clock;
-- the holder moves lock_until forward while it runs and sets it to the
-- present when it ends. locked_by names the holder (host:pid); run_id
-- tells one run from another, also when two hosts share a name.
-- schema/migrate-lease.sql adds the table to a database made before.
CREATE TABLE IF NOT EXISTS job_lease (
  name       VARCHAR(64)  NOT NULL,              -- "statistics-hour", "statistics-day"
  lock_until DATETIME(6)  NOT NULL,
  locked_at  DATETIME(6)  NOT NULL,              -- when the holder took it
  locked_by  VARCHAR(255) NOT NULL,              -- host:pid
  run_id     CHAR(32)     NOT NULL,              -- random, one per run
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- What each computed hour read: per driver (its progress row's status_id),
-- hour (its start) and log table, the rows in the hour's range and the sum of
-- one column over them, as they were when the hour was computed. Written in
-- the hour's transaction; the job compares them with the log tables over a
-- trailing window and recomputes an hour whose source changed (late rows).
-- refreshed_at: when the job last recomputed the hour for that reason.
-- schema/migrate-fingerprint.sql adds the table to a database made before.
CREATE TABLE IF NOT EXISTS cr_source_fingerprint (
  status_id    VARCHAR(8)     NOT NULL,
  dt           DATETIME       NOT NULL,
  log_table    VARCHAR(32)    NOT NULL,
  row_count    BIGINT         NOT NULL,
  value_sum    DECIMAL(38, 0) NOT NULL,
  computed_at  DATETIME       NOT NULL,
  refreshed_at DATETIME       NULL,
  PRIMARY KEY (status_id, dt, log_table)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- What the refresh window's last check saw, per driver (its progress row's
-- status_id) and log table: the highest id (for `user`, seq), the ids below
-- it that were missing then and may still come in (`missing_ids`, one line
-- per check: the database time it was seen missing, then the ids), the
-- window it was kept for, when the watch (re)started, and when the whole
-- window was last read. A run reads only the rows after high_id and the
-- missing ids, and fingerprints again only the hours they belong to.
-- Written in a fenced transaction after the changed hours were replaced.
-- schema/migrate-source-watch.sql adds the table to a database made before.
CREATE TABLE IF NOT EXISTS cr_source_watch (
  status_id    VARCHAR(8)  NOT NULL,
  log_table    VARCHAR(32) NOT NULL,
  high_id      BIGINT      NOT NULL,
  missing_ids  MEDIUMTEXT  NOT NULL,
  window_hours INT         NOT NULL,
  watch_since  DATETIME    NOT NULL,
  full_at      DATETIME    NOT NULL,
  checked_at   DATETIME    NOT NULL,
  PRIMARY KEY (status_id, log_table)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Hourly rows dropped by the job's retention (keep_hourly_days), per driver
-- ("002" per-user hours, "003" overview), in the hourly rows' own dt: no
-- hourly row before detail_start is kept (its monthly partitions were
-- dropped); those from gone_from on existed and are now only in the
-- rollups, and before gone_from there were none (gone_from = detail_start
-- when nothing but empty months was dropped). The job sets the row in a
-- fenced transaction just before it drops the partitions and refuses to
-- write hours before detail_start; the service refuses an answer that needs
-- hourly rows from [gone_from, detail_start). No row: nothing was dropped.
-- schema/migrate-partitions.sql adds the table to a database made before.
CREATE TABLE IF NOT EXISTS cr_hourly_detail (
  status_id    VARCHAR(8) NOT NULL,
  gone_from    DATETIME   NOT NULL,
  detail_start DATETIME   NOT NULL,
  PRIMARY KEY (status_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- Rollups of the hourly tables: per subject, one row per UTC day (grain 'D',
-- dt the day) and per UTC month (grain 'M', dt its first day), holding what
-- the subject's hourly rows of that period hold together: sums, the largest
-- maximum, the smallest non-zero minimum (0 when every hour has 0), and the
-- first and last hour (first_dt, last_dt). The overview's rollups take the
-- day of its stored dt (the hour's end), as its readers do. The job keeps them
-- in each hour's transaction; `statistics -rollup` builds them from the
-- hourly rows. cr_rollup_span says which hours they cover (below): a reader
-- takes a period from the rollups only when the whole period lies inside the
-- span, and every other hour from the hourly rows.
-- schema/migrate-rollup.sql adds these tables to a database made before.
CREATE TABLE IF NOT EXISTS cr_rollup_span (
  status_id  VARCHAR(8) NOT NULL,  -- the driver: "002" per-user hours, "003" overview
  span_start DATETIME   NOT NULL,  -- first hourly dt covered
  span_end   DATETIME   NOT NULL,  -- first hourly dt after the covered ones
  PRIMARY KEY (status_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- A root user's hours.
CREATE TABLE IF NOT EXISTS cr_rollup_root_user (
  user_id          VARCHAR(64) NOT NULL,
  grain            CHAR(1)     NOT NULL,
  dt               DATE        NOT NULL,
  traffic_up       BIGINT      NOT NULL,
  traffic_down     BIGINT      NOT NULL,
  period_up        BIGINT      NOT NULL,
  period_down      BIGINT      NOT NULL,
  max_bitrate_up   BIGINT      NOT NULL,
  max_bitrate_down BIGINT      NOT NULL,
  min_bitrate_up   BIGINT      NOT NULL,
  min_bitrate_down BIGINT      NOT NULL,
  file_cnt_up_s1   BIGINT      NOT NULL,
  file_cnt_up_s2   BIGINT      NOT NULL,
  file_cnt_up_s3   BIGINT      NOT NULL,
  file_cnt_up_s4   BIGINT      NOT NULL,
  file_cnt_up_s5   BIGINT      NOT NULL,
  file_cnt_up_s6   BIGINT      NOT NULL,
  file_cnt_up_s7   BIGINT      NOT NULL,
  file_cnt_up_s8   BIGINT      NOT NULL,
  file_cnt_up_s9   BIGINT      NOT NULL,
  file_cnt_up      BIGINT      NOT NULL,
  file_cnt_down    BIGINT      NOT NULL,
  package_cnt_up   BIGINT      NOT NULL,
  package_cnt_down BIGINT      NOT NULL,
  task_cnt_up      BIGINT      NOT NULL,
  task_cnt_down    BIGINT      NOT NULL,
  size             BIGINT      NOT NULL,
  first_dt         DATETIME    NOT NULL,
  last_dt          DATETIME    NOT NULL,
  PRIMARY KEY (user_id, grain, dt),
  KEY idx_grain_dt (grain, dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- A project's users together.
CREATE TABLE IF NOT EXISTS cr_rollup_project (
  project_id       VARCHAR(64) NOT NULL,
  grain            CHAR(1)     NOT NULL,
  dt               DATE        NOT NULL,
  traffic_up       BIGINT      NOT NULL,
  traffic_down     BIGINT      NOT NULL,
  period_up        BIGINT      NOT NULL,
  period_down      BIGINT      NOT NULL,
  max_bitrate_up   BIGINT      NOT NULL,
  max_bitrate_down BIGINT      NOT NULL,
  min_bitrate_up   BIGINT      NOT NULL,
  min_bitrate_down BIGINT      NOT NULL,
  file_cnt_up_s1   BIGINT      NOT NULL,
  file_cnt_up_s2   BIGINT      NOT NULL,
  file_cnt_up_s3   BIGINT      NOT NULL,
  file_cnt_up_s4   BIGINT      NOT NULL,
  file_cnt_up_s5   BIGINT      NOT NULL,
  file_cnt_up_s6   BIGINT      NOT NULL,
  file_cnt_up_s7   BIGINT      NOT NULL,
  file_cnt_up_s8   BIGINT      NOT NULL,
  file_cnt_up_s9   BIGINT      NOT NULL,
  file_cnt_up      BIGINT      NOT NULL,
  file_cnt_down    BIGINT      NOT NULL,
  package_cnt_up   BIGINT      NOT NULL,
  package_cnt_down BIGINT      NOT NULL,
  task_cnt_up      BIGINT      NOT NULL,
  task_cnt_down    BIGINT      NOT NULL,
  size             BIGINT      NOT NULL,
  first_dt         DATETIME    NOT NULL,
  last_dt          DATETIME    NOT NULL,
  PRIMARY KEY (project_id, grain, dt),
  KEY idx_grain_dt (grain, dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- A user's projects together, as the user routes sum them.
CREATE TABLE IF NOT EXISTS cr_rollup_user (
  user_id          VARCHAR(64) NOT NULL,
  grain            CHAR(1)     NOT NULL,
  dt               DATE        NOT NULL,
  traffic_up       BIGINT      NOT NULL,
  traffic_down     BIGINT      NOT NULL,
  period_up        BIGINT      NOT NULL,
  period_down      BIGINT      NOT NULL,
  max_bitrate_up   BIGINT      NOT NULL,
  max_bitrate_down BIGINT      NOT NULL,
  min_bitrate_up   BIGINT      NOT NULL,
  min_bitrate_down BIGINT      NOT NULL,
  file_cnt_up_s1   BIGINT      NOT NULL,
  file_cnt_up_s2   BIGINT      NOT NULL,
  file_cnt_up_s3   BIGINT      NOT NULL,
  file_cnt_up_s4   BIGINT      NOT NULL,
  file_cnt_up_s5   BIGINT      NOT NULL,
  file_cnt_up_s6   BIGINT      NOT NULL,
  file_cnt_up_s7   BIGINT      NOT NULL,
  file_cnt_up_s8   BIGINT      NOT NULL,
  file_cnt_up_s9   BIGINT      NOT NULL,
  file_cnt_up      BIGINT      NOT NULL,
  file_cnt_down    BIGINT      NOT NULL,
  package_cnt_up   BIGINT      NOT NULL,
  package_cnt_down BIGINT      NOT NULL,
  task_cnt_up      BIGINT      NOT NULL,
  task_cnt_down    BIGINT      NOT NULL,
  size             BIGINT      NOT NULL,
  first_dt         DATETIME    NOT NULL,
  last_dt          DATETIME    NOT NULL,
  PRIMARY KEY (user_id, grain, dt),
  KEY idx_grain_dt (grain, dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- A company's hours.
CREATE TABLE IF NOT EXISTS cr_rollup_company (
  company_id   VARCHAR(64) NOT NULL,
  grain        CHAR(1)     NOT NULL,
  dt           DATE        NOT NULL,
  cnt_n        BIGINT      NOT NULL,
  cnt_a        BIGINT      NOT NULL,
  size         BIGINT      NOT NULL,
  traffic_up   BIGINT      NOT NULL,
  traffic_down BIGINT      NOT NULL,
  PRIMARY KEY (company_id, grain, dt),
  KEY idx_grain_dt (grain, dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- All companies together.
CREATE TABLE IF NOT EXISTS cr_rollup_overview (
  grain        CHAR(1)     NOT NULL,
  dt           DATE        NOT NULL,
  cnt_n        BIGINT      NOT NULL,
  cnt_a        BIGINT      NOT NULL,
  size         BIGINT      NOT NULL,
  traffic_up   BIGINT      NOT NULL,
  traffic_down BIGINT      NOT NULL,
  PRIMARY KEY (grain, dt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
