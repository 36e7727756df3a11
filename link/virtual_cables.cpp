#include "link/virtual_cables.h"

#include <unistd.h>

namespace k7t {

QString virtualCableFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/k7t-cables");
    return QStringLiteral("/tmp/k7t-cables-%1").arg(::getuid());
}

} // namespace k7t
