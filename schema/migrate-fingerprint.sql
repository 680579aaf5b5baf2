-- Adds the table of the hours' source fingerprints to a report database made
-- before it existed, as schema/report.sql now creates it:
--   mariadb morla_report < schema/migrate-fingerprint.sql
-- Additive and safe to run again. Until it has run, the job fails at its
-- first hour's write (exit status 1) and stores nothing. Hours computed
-- before it have no fingerprint: the refresh window leaves them alone.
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
