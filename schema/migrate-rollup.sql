-- Adds the rollup tables to a report database made before them, as
-- schema/report.sql now creates them (empty, with no span: every answer
-- comes from the hourly rows until they are built):
--   mariadb morla_report < schema/migrate-rollup.sql
--   statistics -config <profile> -rollup
-- Safe to run again.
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
