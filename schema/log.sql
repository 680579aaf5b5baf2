-- Log database (INI section db_log): written by the transfer platform, read by
-- the statistics job and the query service. Every time is UTC.
--
-- The ids that queries compare or join (log_task_hour.root_user_id, the
-- project_id of log_task_hour and log_file, project.id) compare byte for byte,
-- trailing blanks included (utf8mb4_nopad_bin), as the job keys its rows; both
-- sides of a join need the same collation. schema/migrate-nopad-log.sql
-- converts tables made before.

CREATE TABLE IF NOT EXISTS log_task_hour (
  id                BIGINT       NOT NULL AUTO_INCREMENT,
  user_id           VARCHAR(64)  NOT NULL DEFAULT '',
  user_name         VARCHAR(255) NOT NULL DEFAULT '',
  project_id        VARCHAR(64)  COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  project_name      VARCHAR(255) NOT NULL DEFAULT '',
  root_user_id      VARCHAR(64)  COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  root_user_name    VARCHAR(255) NOT NULL DEFAULT '',
  operation         INT          NOT NULL DEFAULT 0,   -- 1 up, 2 down
  allocated_bitrate BIGINT       NOT NULL DEFAULT 0,
  max_bitrate       BIGINT       NOT NULL DEFAULT 0,
  min_bitrate       BIGINT       NOT NULL DEFAULT 0,   -- 0: no value
  average_bitrate   BIGINT       NOT NULL DEFAULT 0,
  peer_ip           VARCHAR(64)  NOT NULL DEFAULT '',
  traffic           BIGINT       NOT NULL DEFAULT 0,
  period            BIGINT       NOT NULL DEFAULT 0,
  size              BIGINT       NOT NULL DEFAULT 0,
  start_at          DATETIME     NULL,
  finish_at         DATETIME     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_finish_at (finish_at),
  KEY idx_root_finish (root_user_id, finish_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS log_file (
  id             BIGINT       NOT NULL AUTO_INCREMENT,
  user_id        VARCHAR(64)  NOT NULL DEFAULT '',
  user_name      VARCHAR(255) NOT NULL DEFAULT '',
  project_id     VARCHAR(64)  COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  project_name   VARCHAR(255) NOT NULL DEFAULT '',
  root_user_id   VARCHAR(64)  NOT NULL DEFAULT '',
  root_user_name VARCHAR(255) NOT NULL DEFAULT '',
  operation      INT          NOT NULL DEFAULT 0,   -- 1 up, 2 down, 4 removal
  state          INT          NOT NULL DEFAULT 0,   -- only 2 is counted
  size           BIGINT       NOT NULL DEFAULT 0,
  finish_size    BIGINT       NOT NULL DEFAULT 0,
  operation_at   DATETIME     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_operation_at (operation_at, state)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS log_package (
  id             BIGINT       NOT NULL AUTO_INCREMENT,
  root_user_id   VARCHAR(64)  NOT NULL DEFAULT '',
  root_user_name VARCHAR(255) NOT NULL DEFAULT '',
  project_id     VARCHAR(64)  NOT NULL DEFAULT '',
  project_name   VARCHAR(255) NOT NULL DEFAULT '',
  user_id        VARCHAR(64)  NOT NULL DEFAULT '',
  user_name      VARCHAR(255) NOT NULL DEFAULT '',
  operation      INT          NOT NULL DEFAULT 0,
  state          INT          NOT NULL DEFAULT 0,   -- only 2 is counted
  operation_at   DATETIME     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_operation_at (operation_at, state)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS log_task (
  id             BIGINT       NOT NULL AUTO_INCREMENT,
  user_id        VARCHAR(64)  NOT NULL DEFAULT '',
  user_name      VARCHAR(255) NOT NULL DEFAULT '',
  project_id     VARCHAR(64)  NOT NULL DEFAULT '',
  project_name   VARCHAR(255) NOT NULL DEFAULT '',
  root_user_id   VARCHAR(64)  NOT NULL DEFAULT '',
  root_user_name VARCHAR(255) NOT NULL DEFAULT '',
  operation      INT          NOT NULL DEFAULT 0,
  size           BIGINT       NOT NULL DEFAULT 0,
  state          INT          NOT NULL DEFAULT 0,   -- 2 and 3 are counted
  finish_at      DATETIME     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_finish_at (finish_at, state)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS log_op (
  id           BIGINT       NOT NULL AUTO_INCREMENT,
  operator_id  VARCHAR(64)  NOT NULL DEFAULT '',
  action       VARCHAR(64)  NOT NULL DEFAULT '',
  company_id   VARCHAR(64)  NOT NULL DEFAULT '',
  operation_at DATETIME     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_operation_at (operation_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `user` (
  user_id      VARCHAR(64)  NOT NULL,
  user_name    VARCHAR(255) NOT NULL DEFAULT '',
  product_code VARCHAR(64)  NOT NULL DEFAULT '',
  company_id   VARCHAR(64)  NOT NULL DEFAULT '',
  create_at    DATETIME     NOT NULL,
  -- Numbers the rows in the order they came in (filled by the server): the
  -- statistics job finds the accounts written since its last check by it.
  seq          BIGINT       NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (user_id),
  UNIQUE KEY uk_seq (seq, create_at),
  KEY idx_create_at (create_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS company (
  id   VARCHAR(64)  NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS project (
  id         VARCHAR(64)  COLLATE utf8mb4_nopad_bin NOT NULL,
  company_id VARCHAR(64)  NOT NULL DEFAULT '',
  name       VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
