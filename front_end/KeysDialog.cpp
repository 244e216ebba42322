#include "KeysDialog.h"

#include "Config.h"
#include "Glyphs.h"
#include "OAuth2.h"
#include "SettingsFile.h"
#include "ShellOpen.h"
#include "TwitterLib.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const QColor errorColor(255, 0, 0);

QLabel *wrappedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

QString KeyValueProblem(const QString &value, const QString &what)
{
    if (value.isEmpty())
        return QStringLiteral("%1 is empty: copy it from the developer portal.").arg(what);
    if (value.size() > MaxKeyLength)
        return QStringLiteral("%1 is %2 characters long, far longer than the service's keys: copy only the "
                              "key.")
            .arg(what)
            .arg(value.size());
    for (const QChar c : value) {
        const QChar::Category category = c.category();
        if (c.isSpace() || category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Other_Surrogate)
            return QStringLiteral("%1 holds a space or a control character: copy it again, without them.")
                .arg(what);
    }
    return {};
}

TKeysDialog::TKeysDialog(QWidget *parent, const QString &reason)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("KeysDialog"));
    setWindowTitle(QStringLiteral("Application keys"));
    auto *layout = new QVBoxLayout(this);

    layout->addWidget(wrappedLabel(
        QStringLiteral("Vaziv posts through an application of your own at the service. In the developer "
                       "portal, create a project and an app in it, give the app read and write permission, "
                       "and copy its API key and API key secret (its consumer keys) here."),
        this));
    PortalLink = new QLabel(QStringLiteral("<a href=\"%1\">Open the developer portal</a>")
                                .arg(QLatin1StringView(DeveloperPortalUrl)),
                            this);
    PortalLink->setObjectName(QStringLiteral("PortalLink"));
    PortalLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(PortalLink, &QLabel::linkActivated, this, [](const QString &link) { Vaziv::shellOpen(link); });
    layout->addWidget(PortalLink);

    auto *form = new QFormLayout;
    KeyEdit = new QLineEdit(this);
    KeyEdit->setObjectName(QStringLiteral("KeyEdit"));
    // The key is no secret; the secret is never shown, not even the stored one.
    KeyEdit->setText(Vaziv::Config::consumerKey());
    SecretEdit = new QLineEdit(this);
    SecretEdit->setObjectName(QStringLiteral("SecretEdit"));
    SecretEdit->setEchoMode(QLineEdit::Password);
    // A secret already configured stays unless a new one is typed, so that changing only the key or the
    // interface does not ask for it again. Nothing of it is shown.
    // Where the secret in use comes from, as the levels of the configuration go.
    if (!qEnvironmentVariable("VAZIV_CONSUMER_SECRET").isEmpty())
        SecretEdit->setPlaceholderText(
            QStringLiteral("From VAZIV_CONSUMER_SECRET in the environment: one typed here is stored"));
    else if (!Vaziv::SettingsFile::read().value(Vaziv::SettingsFile::ConsumerSecret).isEmpty())
        SecretEdit->setPlaceholderText(QStringLiteral("Stored: type a new one to replace it"));
    else if (Vaziv::Config::consumerSecretConfigured())
        SecretEdit->setPlaceholderText(QStringLiteral("Built into this Vaziv: type one to replace it"));
    form->addRow(QStringLiteral("API &key:"), KeyEdit);
    form->addRow(QStringLiteral("API key &secret:"), SecretEdit);
    layout->addLayout(form);

    auto *service = new QGroupBox(QStringLiteral("Interface"), this);
    auto *serviceLayout = new QVBoxLayout(service);
    TodayButton = new QRadioButton(QStringLiteral("&Today's service (api.x.com)"), service);
    TodayButton->setObjectName(QStringLiteral("TodayButton"));
    ClassicButton = new QRadioButton(QStringLiteral("The &classic interface"), service);
    ClassicButton->setObjectName(QStringLiteral("ClassicButton"));
    serviceLayout->addWidget(TodayButton);
    serviceLayout->addWidget(ClassicButton);
    layout->addWidget(service);
    QString version = qEnvironmentVariable("VAZIV_API_VERSION");
    if (version.isEmpty())
        version = Vaziv::SettingsFile::read().value(Vaziv::SettingsFile::ApiVersion);
    (version == u"1" ? ClassicButton : TodayButton)->setChecked(true);

    // Today's service logs in with OAuth 2.0: a Client ID (and a secret for a confidential app) in place of
    // the consumer keys, and a callback address on this machine registered with the app.
    auto *oauth2 = new QGroupBox(QStringLiteral("OAuth 2.0 login (today's service)"), this);
    auto *oauth2Layout = new QVBoxLayout(oauth2);
    const bool retired = Vaziv::OAuth2::oauth1Retired(QDateTime::currentSecsSinceEpoch());
    oauth2Layout->addWidget(wrappedLabel(
        (retired ? QStringLiteral("Since 31 January 2027 the service no longer takes the API key login: add "
                                  "the app's Client ID here and log in again. ")
                 : QStringLiteral("The service ends the API key login on 31 January 2027. ")) +
            QStringLiteral(
                "In the app's user authentication settings, enable OAuth 2.0, choose the type "
                "\"Native App\" (a public client: the Client ID alone; a \"Web App\" is confidential "
                "and has a Client Secret too), give it read and write permission, and register this "
                "callback address. With a Client ID the API key and secret are needed only to move "
                "a login made with them."),
        oauth2));
    auto *oauth2Form = new QFormLayout;
    ClientIdEdit = new QLineEdit(oauth2);
    ClientIdEdit->setObjectName(QStringLiteral("ClientIdEdit"));
    ClientIdEdit->setText(Vaziv::Config::clientId());
    ClientSecretEdit = new QLineEdit(oauth2);
    ClientSecretEdit->setObjectName(QStringLiteral("ClientSecretEdit"));
    ClientSecretEdit->setEchoMode(QLineEdit::Password);
    ClientSecretEdit->setPlaceholderText(Vaziv::Config::clientSecret().isEmpty()
                                             ? QStringLiteral("Only for a confidential app")
                                             : QStringLiteral("Stored: type a new one to replace it"));
    CallbackEdit = new QLineEdit(Vaziv::OAuth2::redirectUri(Vaziv::Config::redirectPort()), oauth2);
    CallbackEdit->setObjectName(QStringLiteral("CallbackEdit"));
    CallbackEdit->setReadOnly(true);
    oauth2Form->addRow(QStringLiteral("Client &ID:"), ClientIdEdit);
    oauth2Form->addRow(QStringLiteral("Client secre&t:"), ClientSecretEdit);
    oauth2Form->addRow(QStringLiteral("Callback &address:"), CallbackEdit);
    oauth2Layout->addLayout(oauth2Form);
    layout->addWidget(oauth2);

    QStringList overridden;
    for (const char *name : {"VAZIV_CONSUMER_KEY", "VAZIV_CONSUMER_SECRET", "VAZIV_API_VERSION"}) {
        if (!qEnvironmentVariable(name).isEmpty())
            overridden << QLatin1StringView(name);
    }
    if (!overridden.isEmpty())
        layout->addWidget(
            wrappedLabel(QStringLiteral("Set in the environment, %1 %2 precedence over what is stored here.")
                             .arg(overridden.join(QStringLiteral(", ")),
                                  overridden.size() == 1 ? QStringLiteral("takes") : QStringLiteral("take")),
                         this));

    ErrorLabel = wrappedLabel(reason, this);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    // Its reasons may name a file or quote what the settings file holds.
    ErrorLabel->setTextFormat(Qt::PlainText);
    // Red, and the theme's link colour, can fall short on a dark window.
    QPalette errorPalette = ErrorLabel->palette();
    errorPalette.setColor(QPalette::WindowText, legibleOn(errorColor, palette().color(QPalette::Window)));
    ErrorLabel->setPalette(errorPalette);
    QPalette linkPalette = PortalLink->palette();
    linkPalette.setColor(QPalette::Link,
                         legibleOn(linkPalette.color(QPalette::Link), palette().color(QPalette::Window)));
    PortalLink->setPalette(linkPalette);
    ErrorLabel->setVisible(!reason.isEmpty());
    layout->addWidget(ErrorLabel);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &TKeysDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TKeysDialog::reject);
    layout->addWidget(buttons);

    (KeyEdit->text().isEmpty() ? KeyEdit : SecretEdit)->setFocus();

    // Wide enough for the texts to wrap into a few lines, and tall enough for all of them at that width:
    // wrapped labels give no height of their own until the width is known.
    const QRect screen = parent && parent->screen() ? parent->screen()->availableGeometry()
                                                    : QGuiApplication::primaryScreen()->availableGeometry();
    const int width = qMin(fontMetrics().averageCharWidth() * 70, screen.width() - 48);
    setMinimumWidth(qMin(fontMetrics().averageCharWidth() * 45, width));
    resize(width, heightForWidth(width));
}

void TKeysDialog::fitContents()
{
    // The dialog grows with a line that appears, rather than squeezing its other lines.
    layout()->activate();
    const int needed = heightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

void TKeysDialog::refuse(const QString &message, QWidget *field)
{
    ErrorLabel->setText(message);
    ErrorLabel->setAccessibleName(message);
    ErrorLabel->show();
    fitContents();
    if (field)
        field->setFocus();
}

void TKeysDialog::accept()
{
    // A copy from a web page often brings a line end or spaces along; they never belong to a key.
    const QString key = KeyEdit->text().trimmed();
    const QString secret = SecretEdit->text().trimmed();
    const QString clientId = ClientIdEdit->text().trimmed();
    const QString clientSecret = ClientSecretEdit->text().trimmed();
    KeyEdit->setText(key);
    ClientIdEdit->setText(clientId);
    // With today's service and a Client ID, a newcomer needs no consumer keys at all.
    const bool oauth2Only =
        TodayButton->isChecked() && !clientId.isEmpty() && key.isEmpty() && secret.isEmpty();
    if (!clientId.isEmpty()) {
        if (const QString problem = KeyValueProblem(clientId, QStringLiteral("The Client ID"));
            !problem.isEmpty())
            return refuse(problem, ClientIdEdit);
    }
    if (!clientSecret.isEmpty()) {
        if (const QString problem = KeyValueProblem(clientSecret, QStringLiteral("The Client secret"));
            !problem.isEmpty())
            return refuse(problem, ClientSecretEdit);
    }
    if (!oauth2Only) {
        if (const QString problem = KeyValueProblem(key, QStringLiteral("The API key")); !problem.isEmpty())
            return refuse(problem, KeyEdit);
    }
    // An empty field keeps the stored secret, as long as there is one to keep (it may be sealed under a
    // key that is not at hand).
    const bool keepSecret = oauth2Only || (secret.isEmpty() && !SecretEdit->placeholderText().isEmpty() &&
                                           !Vaziv::Config::consumerSecret().isEmpty());
    if (!keepSecret) {
        if (const QString problem = KeyValueProblem(secret, QStringLiteral("The API key secret"));
            !problem.isEmpty())
            return refuse(problem, SecretEdit);
    }

    using namespace Vaziv::SettingsFile;
    QList<QPair<QString, QString>> changes{{QLatin1StringView(ApiVersion), TodayButton->isChecked()
                                                                               ? QStringLiteral("2")
                                                                               : QStringLiteral("1")}};
    if (!oauth2Only)
        changes.append({QLatin1StringView(ConsumerKey), key});
    // A null value removes the key: a Client ID taken out turns the OAuth 2.0 login off again.
    if (clientId != Vaziv::Config::clientId())
        changes.append({QLatin1StringView(ClientId), clientId.isEmpty() ? QString() : clientId});
    QString error;
    if (!clientSecret.isEmpty()) {
        const std::optional<QString> sealed = sealSecret(clientSecret, &error);
        if (!sealed)
            return refuse(
                QStringLiteral("The Client secret cannot be sealed, so it is not stored. %1").arg(error),
                nullptr);
        changes.append({QLatin1StringView(ClientSecret), *sealed});
    }
    if (!keepSecret) {
        const std::optional<QString> sealed = sealSecret(secret, &error);
        if (!sealed)
            return refuse(QStringLiteral("The secret cannot be sealed, so it is not stored. %1").arg(error),
                          nullptr);
        changes.append({QLatin1StringView(ConsumerSecret), *sealed});
    }
    if (!write(changes, &error))
        return refuse(error, nullptr);
    QDialog::accept();
}
