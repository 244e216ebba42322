#include "HttpCli.h"

// Placeholder until the exchange lands: every start fails, which takes the client's start-failure path.
class THttpCli::Private
{
};

THttpCli::THttpCli(QObject *parent)
    : QObject(parent)
{
}

THttpCli::~THttpCli() = default;

void THttpCli::GetASync()
{
    throw EHttpException("the HTTP exchange is not available");
}

void THttpCli::PostASync()
{
    throw EHttpException("the HTTP exchange is not available");
}

void THttpCli::Abort() {}
