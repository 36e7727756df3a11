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

// Copies the file source to path in pieces (the file is never held in memory whole),
// with the same guarantees as atomicWriteFile.
bool atomicCopyFile(const QString& source, const QString& path, QString* error = nullptr);

// The file a save of path writes: path itself, or for a symbolic link its final target.
// Empty (error says why) for a link that leads nowhere or loops.
QString writeTarget(const QString& path, QString* error = nullptr);

// Removes the temporary files that saves of path killed midway left behind; the file name
// of path may hold '*' for the saves of several files. Call only while no other program can
// be saving them. Returns how many were removed.
int removeLeftoverTempFiles(const QString& path);

} // namespace k7t
