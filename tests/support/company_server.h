#pragma once
// One throwaway PostgreSQL cluster for a test program's company store tests, with the company
// store's schema and the installers anna and boris (password "secret" over TCP); each test gets
// a fresh database of its own.
#include "main/card_record.h"
#include "tests/support/pg_cluster.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace k7t::test {

// A full card with this object name that passes every check of a save.
CardRecord namedCard(int code, const QString& object);

// The control of window w with this objectName (a test failure when there is none).
template <class T>
T* child(QWidget* w, const char* name)
{
    T* p = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(p, nullptr) << name;
    return p;
}

class CompanyServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The fresh database of this test, as user over the Unix socket.
    QString uri(const QString& user) const { return cluster->socketUri(user, db); }
    // Runs sql as the superuser on this test's database; its rows, trimmed.
    QString onServer(const QString& sql);

    static PgCluster* cluster;
    QString db;
};

} // namespace k7t::test
