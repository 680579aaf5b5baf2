-- Numbers the platform's `user` rows in the order they come in, as
-- schema/log.sql now creates the table:
--   mariadb morla_log < schema/migrate-user-seq.sql
-- Optional, additive and safe to run again; statements that name their
-- columns keep working. Without it, the statistics job's refresh window reads
-- the new accounts of its whole window on every run (their time index); with
-- it, only the accounts written since the last check.
ALTER TABLE `user`
  ADD COLUMN IF NOT EXISTS seq BIGINT NOT NULL AUTO_INCREMENT,
  ADD UNIQUE KEY IF NOT EXISTS uk_seq (seq, create_at);
