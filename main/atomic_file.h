#pragma once
// Whole-file writes that never lose the previous file: the data goes to a temporary
// file in the same folder (owner read/write only), is flushed to disk, and only then
// renamed over the old file.
#include <QString>
#include <cstddef>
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

} // namespace k7t
