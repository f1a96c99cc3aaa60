-- A database written before the peer-count columns existed, whose full-text update trigger
-- rewrote the index on every update.
CREATE TABLE torrents (
    id INTEGER PRIMARY KEY,
    info_hash BLOB NOT NULL UNIQUE CHECK(length(info_hash) = 20),
    name TEXT NOT NULL CHECK(length(name) BETWEEN 1 AND 512),
    total_size INTEGER NOT NULL DEFAULT 0 CHECK(total_size >= 0),
    file_count INTEGER NOT NULL DEFAULT 0 CHECK(file_count >= 0),
    category TEXT NOT NULL DEFAULT 'unknown',
    source TEXT NOT NULL,
    paths TEXT NOT NULL DEFAULT '',
    first_seen_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX torrents_category_updated_idx ON torrents(category, updated_at DESC);
CREATE INDEX torrents_updated_idx ON torrents(updated_at DESC, id DESC);
CREATE TABLE torrent_files (
    id INTEGER PRIMARY KEY,
    torrent_id INTEGER NOT NULL REFERENCES torrents(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    size INTEGER NOT NULL CHECK(size >= 0)
);
CREATE INDEX torrent_files_torrent_idx ON torrent_files(torrent_id);
CREATE VIRTUAL TABLE torrent_fts USING fts5(
    name, paths, category, content='torrents', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER torrents_fts_insert AFTER INSERT ON torrents BEGIN
    INSERT INTO torrent_fts(rowid, name, paths, category) VALUES (new.id, new.name, new.paths, new.category);
END;
CREATE TRIGGER torrents_fts_delete AFTER DELETE ON torrents BEGIN
    INSERT INTO torrent_fts(torrent_fts, rowid, name, paths, category)
    VALUES ('delete', old.id, old.name, old.paths, old.category);
END;
CREATE TRIGGER torrents_fts_update AFTER UPDATE ON torrents BEGIN
    INSERT INTO torrent_fts(torrent_fts, rowid, name, paths, category)
    VALUES ('delete', old.id, old.name, old.paths, old.category);
    INSERT INTO torrent_fts(rowid, name, paths, category) VALUES (new.id, new.name, new.paths, new.category);
END;
INSERT INTO torrents (info_hash, name, total_size, file_count, category, source, paths, first_seen_at, updated_at)
VALUES (x'0101010101010101010101010101010101010101', 'Old Movie 1080p', 700, 1, 'video', 'dht', 'Old.Movie.mkv',
        '2023-01-02T03:04:05+00:00', '2023-01-02T03:04:05+00:00'),
       (x'0202020202020202020202020202020202020202', 'Some Album', 0, 0, 'unknown', 'manual', '',
        '2023-02-03T04:05:06.250+00:00', '2023-02-03T04:05:06.250+00:00');
INSERT INTO torrent_files (torrent_id, path, size) VALUES (1, 'Old.Movie.mkv', 700);
