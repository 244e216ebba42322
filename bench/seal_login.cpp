// Writes a stored login for the start-up benchmark, as a login in the program would: the credential file of
// the current home, its secret sealed with the Secret Service's key. Fails unless the Secret Service sealed
// it, so that the benchmark never times a key-file start by mistake; with --key-file, for the rows that time
// no start, it may be sealed with the key file. With a token and its secret after that, it stores those.
#include "CredentialStore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool keyFile = arguments.removeAll(QStringLiteral("--key-file")) > 0;
    const QString token = arguments.value(0, QStringLiteral("bench-token"));
    const QString secret = arguments.value(1, QStringLiteral("bench-token-secret"));
    QString error;
    if (!WriteSettings(token, secret, &error)) {
        std::fprintf(stderr, "seal_login: %s\n", qPrintable(error));
        return 1;
    }
    if (!keyFile && LoadSettings().sealedSecret.isEmpty()) {
        std::fputs("seal_login: the login was not sealed with the Secret Service's key\n", stderr);
        return 1;
    }
    return 0;
}
