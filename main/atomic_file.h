#pragma once
// Whole-file writes that never lose the previous file: the data goes to a temporary
// file in the same folder (owner read/write only), is flushed to disk, and only then
// renamed over the old file. A path that is a symbolic link is written through to the
// link's target, and the link stays.
#include <QString>
#include <cstddef>
#include <functional>
#include <initializer_list>

namespace k7t {

struct ByteSpan {
    const void* data;
    std::size_t size;
};

// Writes the spans one after another as the whole new content of path.
// On failure the previous file is untouched, the temporary file removed, and error
// (when given) receives the system's reason.
bool atomicWriteFile(const QString& path, std::initializer_list<ByteSpan> parts, QString* error = nullptr);

// The file a save of path writes: path itself, or for a symbolic link its final target.
// Empty (error says why) for a link that leads nowhere or loops.
QString writeTarget(const QString& path, QString* error = nullptr);

// Removes the temporary files that saves of path killed midway left behind; the file name
// of path may hold '*' for the saves of several files. Call only while no other program can
// be saving them. Returns how many were removed.
int removeLeftoverTempFiles(const QString& path);

// Opens path (a link is followed) for reading without ever blocking in the open: a FIFO, a
// device or a folder is refused before it is opened, and again after (the file may have been
// replaced in between). Returns the descriptor, in blocking mode, or -1 with reason (when
// given) saying why.
int openRegularFile(const QString& path, QString* reason = nullptr);

// Reads up to size bytes from fd; returns how many arrived (short only at end of file, or on an
// error, whose number err receives).
qint64 readFully(int fd, void* buffer, qint64 size, int* err);

// The reason a path that is not a regular file is not taken ("это не обычный файл", or the
// system's text for a folder).
QString notARegularFile(unsigned mode);

// True when the file system of folder has room for bytes more (with a small margin, and what
// root keeps for itself not counted); otherwise error (when given) says how much is free.
bool hasRoomFor(const QString& folder, qint64 bytes, QString* error = nullptr);

// What marks a copy kept aside of a damaged file: "<file>.unreadable-<date>-<time>".
extern const char kKeptAsideMarker[];

// Keeps the file path aside as "<path>.unreadable-<date>-<time>" beside it, unless a copy of it
// with the same size and modification time is there already: a damaged file that stays as it
// is gets one copy, not one at every start. The copy bears the file's time. Refused without
// writing when the disk has not room for the copy. On success aside receives the copy's full
// path and earlier (when given) whether it was there already; on failure error says why.
bool keepAsideOnce(const QString& path, QString* aside, bool* earlier, QString* error);

} // namespace k7t
