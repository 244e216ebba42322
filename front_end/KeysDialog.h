#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QRadioButton;
class TwitterCli;

/// The service's developer portal, where an application's keys are made.
inline constexpr char DeveloperPortalUrl[] = "https://developer.x.com/en/portal/dashboard";

/// The longest key or secret taken: the service's are 25 and 50 characters today (22 and 43 once), so a
/// longer text is something else pasted.
inline constexpr int MaxKeyLength = 200;

/// Why `value` cannot be the application's key or secret, named `what` in the message ("The API key"), or
/// the empty text when it can: it must not be empty or longer than MaxKeyLength (the message gives its
/// length) and must hold no space, line break, control or other invisible format character, all of which
/// come with a careless copy and never belong to a key. The dialog trims white space at both ends first.
QString KeyValueProblem(const QString &value, const QString &what);

/// The application's keys, asked for where a login could not start without them: the consumer key, the
/// secret (hidden as it is typed; one already configured is kept while the field is left empty), the
/// service's interface, and where to get them. OK stores them in the settings file and is refused, with
/// the reason shown, while a value is unusable or the file cannot be written; the dialog then stays open
/// with everything typed kept.
class TKeysDialog : public QDialog
{
    Q_OBJECT
public:
    QLineEdit *KeyEdit = nullptr;
    QLineEdit *SecretEdit = nullptr;
    QRadioButton *TodayButton = nullptr;
    QRadioButton *ClassicButton = nullptr;
    QLineEdit *ClientIdEdit = nullptr;     ///< today's service's OAuth 2.0 Client ID
    QLineEdit *ClientSecretEdit = nullptr; ///< its secret, for a confidential app only
    QLineEdit *CallbackEdit = nullptr;     ///< the callback address to register, read-only, to copy
    QLabel *PortalLink = nullptr;
    QLabel *ErrorLabel = nullptr;

    /// `reason`, when given, says why the keys are asked for again (a stored secret that cannot be unsealed).
    explicit TKeysDialog(QWidget *parent = nullptr, const QString &reason = QString());

    void accept() override;

private:
    void refuse(const QString &message, QWidget *field);
    void fitContents();
};
