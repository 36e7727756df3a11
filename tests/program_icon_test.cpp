// The program's window icon: the icon theme's when one has it, else the built-in copy at the
// sizes the package installs.
#include "main/program_icon.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace k7t;

namespace {

// The desktop's icon theme is hicolor, looked up in `folder` only (the offscreen platform names
// no theme of its own).
class ThemeFolder {
public:
    explicit ThemeFolder(const QString& folder)
        : m_savedPaths(QIcon::themeSearchPaths()), m_savedName(QIcon::themeName())
    {
        QIcon::setThemeSearchPaths({folder});
        QIcon::setThemeName(QStringLiteral("hicolor"));
    }
    ~ThemeFolder()
    {
        QIcon::setThemeName(m_savedName);
        QIcon::setThemeSearchPaths(m_savedPaths);
    }

private:
    QStringList m_savedPaths;
    QString m_savedName;
};

// The share of pixels that are not fully transparent.
double drawnShare(const QPixmap& pixmap)
{
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    qint64 drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += qAlpha(image.pixel(x, y)) > 0;
    return double(drawn) / double(image.width() * image.height());
}

} // namespace

TEST(ProgramIcon, BuiltInCopyAtEveryInstalledSizeWhenNoThemeHasIt)
{
    QTemporaryDir empty;
    ThemeFolder themes(empty.path());
    const QIcon icon = programIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : {48, 128, 256}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        EXPECT_EQ(pixmap.size(), QSize(size, size));
        EXPECT_GT(drawnShare(pixmap), 0.3); // the drawing itself, not an empty square
    }
}

TEST(ProgramIcon, InstalledThemeIconComesFirst)
{
    // A hicolor theme holding only a 32-pixel icon of that name: the window takes it.
    QTemporaryDir root;
    const QString apps = root.path() + QStringLiteral("/hicolor/32x32/apps");
    ASSERT_TRUE(QDir().mkpath(apps));
    QFile index(root.path() + QStringLiteral("/hicolor/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n"
                "[32x32/apps]\nSize=32\nContext=Applications\nType=Threshold\n");
    index.close();
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(apps + QStringLiteral("/k7t-utility.png")));

    ThemeFolder themes(root.path());
    const QImage shown = programIcon().pixmap(QSize(32, 32)).toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixelColor(16, 16), QColor(Qt::red));
}
