#include "main/service_log.h"

#include <QPlainTextEdit>

namespace k7t {

void setUpServiceLog(QPlainTextEdit* box)
{
    box->setReadOnly(true);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setUndoRedoEnabled(false);
    box->setMaximumBlockCount(kServiceLogLines);
}

QString serviceLogLine(const QTime& timeOfDay, const QString& text)
{
    QString line = timeOfDay.toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" > ") + text;
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

void appendServiceLog(QPlainTextEdit* box, const QTime& timeOfDay, const QString& text)
{
    box->appendPlainText(serviceLogLine(timeOfDay, text));
}

} // namespace k7t
