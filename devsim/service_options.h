#pragma once
// k7t-devsim's options for the service mode: what the device reports and does.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

namespace k7t {

class ServiceMode;

class ServiceOptions {
public:
    ServiceOptions();
    void addTo(QCommandLineParser& parser) const;
    // Sets the service mode up from the parsed options. False with a reason.
    bool apply(const QCommandLineParser& parser, ServiceMode& service, QString* error) const;

private:
    QCommandLineOption m_deviceCode;
    QCommandLineOption m_status;
    QCommandLineOption m_table;
    QCommandLineOption m_linkResult;
    QCommandLineOption m_keyCode;
    QCommandLineOption m_gsmLines;
    QCommandLineOption m_wakeAnswer;
    QCommandLineOption m_flood;
};

} // namespace k7t
