#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QUrl>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

/// The accounts a post goes to: a list with a check for each (the service's login is one row), a way to add a
/// Mastodon or a Bluesky account and to remove one. It talks to the window only through its setter and its
/// signals; the caller keeps and stores the accounts.
class TAccountsDialog : public QDialog
{
    Q_OBJECT
public:
    struct Row
    {
        QString id;
        QString name;
        bool chosen = true;
        bool removable = true; ///< the service's login is removed with "Log out", not here
        QString note;          ///< shown after the name, such as "not logged in"
    };

    QListWidget *AccountList = nullptr;
    QPushButton *RemoveButton = nullptr;
    QLineEdit *ServerEdit = nullptr;
    QPushButton *AddButton = nullptr;
    QLineEdit *HandleEdit = nullptr;
    QLineEdit *AppPasswordEdit = nullptr;
    QLineEdit *BlueskyServerEdit = nullptr;
    QPushButton *AddBlueskyButton = nullptr;
    QLabel *ErrorLabel = nullptr;

    explicit TAccountsDialog(QWidget *parent = nullptr);

    /// Shows `rows`, in order; the current row stays where it was when it is still there.
    void setRows(const QList<Row> &rows);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    /// The check of account `id` changed.
    void chosenChanged(const QString &id, bool chosen);
    /// The user asked, and confirmed, to remove account `id`.
    void removeRequested(const QString &id);
    /// The user asked to add an account at this Mastodon server; the dialog has closed for the login.
    void addMastodonRequested(const QUrl &server);
    /// The user asked to add the Bluesky account `handle` with an app password, at `server` when one was
    /// given (empty otherwise: it is found from the handle); the dialog has closed.
    void addBlueskyRequested(const QString &handle, const QString &appPassword, const QUrl &server);

private:
    void askToRemove();
    void addMastodon();
    void addBluesky();
    void showError(const QString &why, QWidget *field);
    void updateButtons();

    QList<Row> shown;
    bool filling = false;
};
