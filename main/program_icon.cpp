/*
 * Takes the icon theme's k7t-utility icon, falling back to three bundled PNG sizes from the
 * resources.
 */
#include "main/program_icon.h"

namespace k7t {

QIcon programIcon()
{
    QIcon builtIn;
    for (int size : {48, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/k7t-utility-%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("k7t-utility"), builtIn);
}

} // namespace k7t
