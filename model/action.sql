-- Table `action`: one row per action-log entry, keyed by `id`, looked up by source address `ip`.
-- Safe to apply again: an existing table is left as it is.
-- `execute_date` is text because entries store it as sent (possibly empty) and filters compare it
-- with "<=" as text. The binary collation keeps ids that differ only in letter case apart.
CREATE TABLE IF NOT EXISTS `action` (
  `id` varchar(64) NOT NULL,
  `subject_id` varchar(255) NOT NULL,
  `subject_name` varchar(255) NULL DEFAULT NULL,
  `subject_description` text NULL DEFAULT NULL,
  `subject_type` varchar(255) NULL DEFAULT NULL,
  `ip` varchar(64) NULL DEFAULT NULL,
  `subject_action` varchar(255) NULL DEFAULT NULL,
  `object_id` varchar(255) NOT NULL,
  `object_name` varchar(255) NULL DEFAULT NULL,
  `object_description` text NULL DEFAULT NULL,
  `request_url` varchar(2048) NULL DEFAULT NULL,
  `execute_date` varchar(64) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_ip` (`ip`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
