#pragma once
// The utility's command line and its per-user data folder. The options are read before the
// application object exists, so --help, --version and a wrong option never open a window.
#include <QString>
#include <QStringList>
#include <cstdio>

namespace k7t {

struct CommandLine {
    bool userData = false; // --user-data: work in the per-user data folder
    QString companyStore;  // --company-store URI: the company's server for this run
    bool setUpCompanyStore = false; // --set-up-company-store: create or migrate its schema, then end
    int exitCode = -1;     // 0 or 2 when the command line was answered already (help, version, error)
};

// Reads the arguments (the first is the program). Prints the help or the version to out and a
// wrong option as one line to err. The toolkit's own options (-platform, -style, ...) pass.
CommandLine parseCommandLine(const QStringList& arguments, const char* version, std::FILE* out, std::FILE* err);

// $XDG_DATA_HOME/k7t-utility, or ~/.local/share/k7t-utility when XDG_DATA_HOME is unset or
// not an absolute path.
QString userDataFolder();

// Creates the per-user data folder when missing (mode 0700, as are missing folders above it)
// and makes it the current directory, where the card database, the radio devices file and the
// exchange log live. An existing folder must be a real folder (not a link) of the user's own;
// one that others may write to is made 0700 first. On failure error receives the folder and
// the reason.
bool enterUserDataFolder(QString* error);

} // namespace k7t
