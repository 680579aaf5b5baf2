-- Converts the log-database ids that the job and the service compare or join
-- to byte-for-byte comparison (utf8mb4_nopad_bin), as schema/log.sql now
-- creates them:
--   mariadb morla_log < schema/migrate-nopad-log.sql
-- Both sides of the project joins change together: a join between columns of
-- different collations fails. Safe to run again. Each statement copies its
-- table; stop the job's timer for the run.
ALTER TABLE log_task_hour
  MODIFY project_id   VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  MODIFY root_user_id VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
ALTER TABLE log_file
  MODIFY project_id   VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
ALTER TABLE project
  MODIFY id           VARCHAR(64) COLLATE utf8mb4_nopad_bin NOT NULL;
