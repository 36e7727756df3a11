#pragma once
// The one throwaway PostgreSQL cluster of a benchmark program, made at its first use, with the
// installers anna and boris; removed when the program ends.
#include "tests/support/pg_cluster.h"

namespace k7t::test {

inline PgCluster& cluster()
{
    static PgCluster c(false);
    static const bool roles = c.ok() && c.freshDatabase().size() && c.addInstaller(QStringLiteral("anna")) &&
                              c.addInstaller(QStringLiteral("boris"));
    Q_UNUSED(roles);
    return c;
}

} // namespace k7t::test
