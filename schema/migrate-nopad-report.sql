-- Converts the report tables of an existing report database to byte-for-byte
-- ids and names (utf8mb4_nopad_bin), as schema/report.sql now creates them:
--   mariadb morla_report < schema/migrate-nopad-report.sql
-- Safe to run again: a converted table stays as it is. Each statement copies
-- its table; stop the job's timer for the run. No two stored rows can clash:
-- the new collation tells apart more ids than the old one.
ALTER TABLE cr_data_by_root_user_hour CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
ALTER TABLE cr_data_by_project_user_hour CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
ALTER TABLE cr_overview CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
ALTER TABLE user_info_dt CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
