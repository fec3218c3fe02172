-- Schema for database `big`

CREATE DATABASE IF NOT EXISTS `big` DEFAULT CHARACTER SET latin1 COLLATE latin1_swedish_ci;

-- TAIL
-- HASH sha256: bced80b0987bf3307b27d0a1e29bbc34441399aadbd46b98ed566fc89c1851ba
