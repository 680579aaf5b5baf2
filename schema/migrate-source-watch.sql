-- Adds the refresh window's watch table to a report database made before it
-- existed, as schema/report.sql now creates it:
--   mariadb morla_report < schema/migrate-source-watch.sql
-- Additive and safe to run again. Until it has run, a job with
-- refresh_hours > 0 fails at its re-check (exit status 1) after computing
-- its hours.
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
