/*
 * Gives each exchange kind its display text; a value outside the four kinds gets an empty text.
 */
#include "journal/journal.h"

namespace k7t::journal {

QString kindText(Kind kind)
{
    switch (kind) {
    case Kind::Programming:
        return QStringLiteral("Программирование");
    case Kind::Verification:
        return QStringLiteral("Проверка");
    case Kind::Before:
        return QStringLiteral("Прежние настройки");
    case Kind::Reading:
        return QStringLiteral("Чтение");
    }
    return QString();
}

} // namespace k7t::journal
