// Writes a stored login for the start-up benchmark, as a login in the program would: the credential file of
// the current home, its secret sealed with the Secret Service's key. Fails unless the Secret Service sealed
// it, so that the benchmark never times a key-file start by mistake.
#include "CredentialStore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    if (!WriteSettings(QStringLiteral("bench-token"), QStringLiteral("bench-token-secret"), &error)) {
        std::fprintf(stderr, "seal_login: %s\n", qPrintable(error));
        return 1;
    }
    if (LoadSettings().sealedSecret.isEmpty()) {
        std::fputs("seal_login: the login was not sealed with the Secret Service's key\n", stderr);
        return 1;
    }
    return 0;
}
