#pragma once
// Windows-1251 text: the one place where card texts, log texts and device texts
// are converted between QString and the single-byte code page.
#include <QByteArray>
#include <QString>
#include <cstddef>

namespace k7t {

// Decodes len bytes (or up to the first zero byte, whichever comes first).
// A byte without a character in the code page (0x98) reads as U+FFFD.
QString fromCp1251(const char* bytes, std::size_t len);
inline QString fromCp1251(const QByteArray& bytes) { return fromCp1251(bytes.constData(), std::size_t(bytes.size())); }

// True when the character has a Windows-1251 byte (U+0000 excluded).
bool cp1251CanEncode(QChar c);
bool cp1251CanEncode(const QString& text);

// Encodes text; characters the code page cannot hold become '?'.
QByteArray toCp1251(const QString& text);

// Writes text into a zero-terminated field of the given width: cut to width - 1 bytes,
// terminated, every byte behind the terminator zero.
void writeTextField(char* field, std::size_t width, const QString& text);
// Reads a zero-terminated field; a field without a terminator reads up to its width.
QString readTextField(const char* field, std::size_t width);

template <std::size_t N> inline void setText(char (&field)[N], const QString& text) { writeTextField(field, N, text); }
template <std::size_t N> inline QString getText(const char (&field)[N]) { return readTextField(field, N); }

} // namespace k7t
