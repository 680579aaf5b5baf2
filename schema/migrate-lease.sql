-- Adds the statistics job's lease table to a report database made before it
-- existed, as schema/report.sql now creates it:
--   mariadb morla_report < schema/migrate-lease.sql
-- Safe to run again, and while the job's timer runs: a job started before
-- the table exists fails at start (exit status 1) and writes nothing.
CREATE TABLE IF NOT EXISTS job_lease (
  name       VARCHAR(64)  NOT NULL,              -- "statistics-hour", "statistics-day"
  lock_until DATETIME(6)  NOT NULL,
  locked_at  DATETIME(6)  NOT NULL,              -- when the holder took it
  locked_by  VARCHAR(255) NOT NULL,              -- host:pid
  run_id     CHAR(32)     NOT NULL,              -- random, one per run
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
