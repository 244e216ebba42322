/*
 * Runs the accounts dialog. It shows a checkable list of accounts that the caller fills with
 * setRows(), a Remove button and the Delete key, both of which ask before removing, and two forms
 * that check a Mastodon server, or a Bluesky handle, app password and optional server, before
 * closing the dialog. The dialog changes no account itself: each check, removal or addition leaves
 * as a signal carrying a row's id or the checked input. `shown` matches the list item for item, so
 * each handler finds its row by list index and first checks that index against shown's size.
 */
#include "AccountsDialog.h"

#include "BlueskyApi.h"
#include "MastodonApi.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The colour of the error label's text.
const QColor errorColor(255, 0, 0);

// For example, name "alice" with note "main" gives "alice (main)"; an empty note gives the name
// alone.
QString rowText(const TAccountsDialog::Row &row)
{
    return row.note.isEmpty() ? row.name : QStringLiteral("%1 (%2)").arg(row.name, row.note);
}

} // namespace

TAccountsDialog::TAccountsDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AccountsDialog"));
    setWindowTitle(QStringLiteral("Accounts"));
    auto *layout = new QVBoxLayout(this);

    auto *intro = new QLabel(QStringLiteral("A post goes to every checked account."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    AccountList = new QListWidget(this);
    AccountList->setObjectName(QStringLiteral("AccountList"));
    AccountList->setAccessibleName(QStringLiteral("Accounts"));
    AccountList->setAccessibleDescription(
        QStringLiteral("Space checks or unchecks an account; Delete removes it."));
    intro->setBuddy(AccountList);
    layout->addWidget(AccountList);
    // itemChanged also fires for setCheckState() inside setRows(), which `filling` screens out. It
    // also fires for changes other than the check state, so only a real change from
    // shown[at].chosen is reported.
    connect(AccountList, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (filling)
            return;
        const int at = AccountList->row(item);
        if (at < 0 || at >= shown.size())
            return;
        const bool chosen = item->checkState() == Qt::Checked;
        if (shown[at].chosen == chosen)
            return;
        shown[at].chosen = chosen;
        Q_EMIT chosenChanged(shown[at].id, chosen);
    });
    // The Remove button follows the current row, including the -1 of an empty list.
    connect(AccountList, &QListWidget::currentRowChanged, this, &TAccountsDialog::updateButtons);
    // Lets eventFilter() catch the Delete key before the list handles it.
    AccountList->installEventFilter(this);

    RemoveButton = new QPushButton(QStringLiteral("&Remove"), this);
    RemoveButton->setObjectName(QStringLiteral("RemoveButton"));
    connect(RemoveButton, &QPushButton::clicked, this, &TAccountsDialog::askToRemove);
    auto *rowButtons = new QHBoxLayout;
    rowButtons->addStretch();
    rowButtons->addWidget(RemoveButton);
    layout->addLayout(rowButtons);

    auto *add = new QGroupBox(QStringLiteral("Add a Mastodon account"), this);
    auto *addLayout = new QHBoxLayout(add);
    ServerEdit = new QLineEdit(add);
    ServerEdit->setObjectName(QStringLiteral("ServerEdit"));
    ServerEdit->setPlaceholderText(QStringLiteral("mastodon.social"));
    ServerEdit->setAccessibleName(QStringLiteral("Mastodon server"));
    // A local server to try things out with, when one is set up (scripts/run --local does).
    ServerEdit->setText(qEnvironmentVariable("VAZIV_MASTODON_SERVER"));
    auto *serverLabel = new QLabel(QStringLiteral("&Server:"), add);
    serverLabel->setBuddy(ServerEdit);
    AddButton = new QPushButton(QStringLiteral("&Add..."), add);
    AddButton->setObjectName(QStringLiteral("AddMastodonButton"));
    AddButton->setAccessibleName(QStringLiteral("Add Mastodon account"));
    connect(AddButton, &QPushButton::clicked, this, &TAccountsDialog::addMastodon);
    connect(ServerEdit, &QLineEdit::returnPressed, this, &TAccountsDialog::addMastodon);
    addLayout->addWidget(serverLabel);
    addLayout->addWidget(ServerEdit, 1);
    addLayout->addWidget(AddButton);
    layout->addWidget(add);

    auto *bluesky = new QGroupBox(QStringLiteral("Add a Bluesky account"), this);
    auto *blueskyLayout = new QFormLayout(bluesky);
    HandleEdit = new QLineEdit(bluesky);
    HandleEdit->setObjectName(QStringLiteral("HandleEdit"));
    HandleEdit->setPlaceholderText(QStringLiteral("alice.bsky.social"));
    HandleEdit->setAccessibleName(QStringLiteral("Bluesky handle"));
    blueskyLayout->addRow(QStringLiteral("&Handle:"), HandleEdit);
    AppPasswordEdit = new QLineEdit(bluesky);
    AppPasswordEdit->setObjectName(QStringLiteral("AppPasswordEdit"));
    AppPasswordEdit->setEchoMode(QLineEdit::Password);
    AppPasswordEdit->setPlaceholderText(QStringLiteral("xxxx-xxxx-xxxx-xxxx"));
    AppPasswordEdit->setAccessibleName(QStringLiteral("Bluesky app password"));
    blueskyLayout->addRow(QStringLiteral("A&pp password:"), AppPasswordEdit);
    auto *passwordNote = new QLabel(
        QStringLiteral(
            "An app password, made in Bluesky under Settings, Privacy and security, App passwords; "
            "never the account's own password. Vaziv keeps only the login it gives, not the "
            "password."),
        bluesky);
    passwordNote->setObjectName(QStringLiteral("AppPasswordNote"));
    passwordNote->setWordWrap(true);
    AppPasswordEdit->setAccessibleDescription(passwordNote->text());
    blueskyLayout->addRow(passwordNote);
    BlueskyServerEdit = new QLineEdit(bluesky);
    BlueskyServerEdit->setObjectName(QStringLiteral("BlueskyServerEdit"));
    BlueskyServerEdit->setPlaceholderText(QStringLiteral("found from the handle"));
    BlueskyServerEdit->setAccessibleName(QStringLiteral("Bluesky server, for a server of your own"));
    // A local server to try things out with, when one is set up.
    BlueskyServerEdit->setText(qEnvironmentVariable("VAZIV_BLUESKY_SERVER"));
    blueskyLayout->addRow(QStringLiteral("Ser&ver (optional):"), BlueskyServerEdit);
    AddBlueskyButton = new QPushButton(QStringLiteral("Add &Bluesky account"), bluesky);
    AddBlueskyButton->setObjectName(QStringLiteral("AddBlueskyButton"));
    connect(AddBlueskyButton, &QPushButton::clicked, this, &TAccountsDialog::addBluesky);
    // Return goes down the form as far as the last field, which may still be wanted; only there does it add.
    connect(AppPasswordEdit, &QLineEdit::returnPressed, BlueskyServerEdit,
            [this] { BlueskyServerEdit->setFocus(Qt::TabFocusReason); });
    connect(BlueskyServerEdit, &QLineEdit::returnPressed, this, &TAccountsDialog::addBluesky);
    blueskyLayout->addRow(AddBlueskyButton);
    layout->addWidget(bluesky);

    ErrorLabel = new QLabel(this);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    ErrorLabel->setWordWrap(true);
    // Reasons are shown as written, never read as markup.
    ErrorLabel->setTextFormat(Qt::PlainText);
    QPalette errorPalette = ErrorLabel->palette();
    errorPalette.setColor(QPalette::WindowText, errorColor);
    ErrorLabel->setPalette(errorPalette);
    // Stays hidden until showError() has a reason to show.
    ErrorLabel->hide();
    layout->addWidget(ErrorLabel);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    AccountList->setFocus();
    // The list starts empty, so this disables Remove until setRows() gives a removable current
    // row.
    updateButtons();
}

void TAccountsDialog::setRows(const QList<Row> &rows)
{
    // The current account's id is kept across the refill, so the same account stays current when
    // it is still listed. Otherwise the first row becomes current, or none (-1) when rows is
    // empty.
    const QString current = AccountList->currentRow() >= 0 && AccountList->currentRow() < shown.size()
                                ? shown[AccountList->currentRow()].id
                                : QString();
    // Held true across clear() and every setCheckState(), so itemChanged emits no chosenChanged
    // for checks the caller set.
    filling = true;
    shown = rows;
    AccountList->clear();
    int currentRow = rows.isEmpty() ? -1 : 0;
    for (int i = 0; i < rows.size(); ++i) {
        auto *item = new QListWidgetItem(rowText(rows[i]), AccountList);
        // Not editable, so the user can change only the check state, not the name.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(rows[i].chosen ? Qt::Checked : Qt::Unchecked);
        if (rows[i].id == current)
            currentRow = i;
    }
    AccountList->setCurrentRow(currentRow);
    filling = false;
    updateButtons();
}

void TAccountsDialog::updateButtons()
{
    const int at = AccountList->currentRow();
    // An out-of-range row or a row that is not removable disables the button.
    RemoveButton->setEnabled(at >= 0 && at < shown.size() && shown[at].removable);
}

void TAccountsDialog::askToRemove()
{
    const int at = AccountList->currentRow();
    // Checked again here because the Delete key reaches this method whatever the button's state.
    if (at < 0 || at >= shown.size() || !shown[at].removable)
        return;
    // A copy, and the id is captured below, because open() returns at once and setRows() may
    // replace `shown` before the answer comes.
    const Row row = shown[at];
    auto *ask =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Remove account"),
                        QStringLiteral("Remove %1 from Vaziv?\n\nIts login is removed from this computer; "
                                       "the account itself stays as it is.")
                            .arg(row.name),
                        QMessageBox::Yes | QMessageBox::No, this);
    ask->setObjectName(QStringLiteral("RemoveQuestion"));
    // The name is the server's: shown as it is, never read as markup.
    ask->setTextFormat(Qt::PlainText);
    ask->setDefaultButton(QMessageBox::No);
    // The box deletes itself once closed; nothing else keeps it.
    ask->setAttribute(Qt::WA_DeleteOnClose);
    connect(ask, &QMessageBox::finished, this, [this, ask, id = row.id] {
        // Only Yes removes; No, Escape or closing the box emits nothing.
        if (ask->clickedButton() == ask->button(QMessageBox::Yes))
            Q_EMIT removeRequested(id);
    });
    ask->open();
}

void TAccountsDialog::addMastodon()
{
    QString why;
    const std::optional<QUrl> server = Vaziv::Mastodon::serverAddress(ServerEdit->text(), &why);
    // showError() returns void, so this shows the reason, focuses the server field and leaves the
    // dialog open.
    if (!server)
        return showError(why, ServerEdit);
    ErrorLabel->hide();
    // The login goes on in the window: its code is typed back into the input line.
    accept();
    Q_EMIT addMastodonRequested(*server);
}

// The reason is also set as the accessible name, so a screen reader reads it. Focus moves to the
// field at fault.
void TAccountsDialog::showError(const QString &why, QWidget *field)
{
    ErrorLabel->setText(why);
    ErrorLabel->setAccessibleName(why);
    ErrorLabel->show();
    field->setFocus();
}

void TAccountsDialog::addBluesky()
{
    QString why;
    const std::optional<QString> handle = Vaziv::Bluesky::handleFrom(HandleEdit->text(), &why);
    if (!handle)
        return showError(why, HandleEdit);
    if (AppPasswordEdit->text().isEmpty())
        return showError(QStringLiteral("Enter an app password made in Bluesky's settings."),
                         AppPasswordEdit);
    QUrl server;
    // A server field that is empty or only spaces means none: `server` stays an empty QUrl, and
    // the emitted signal carries it empty.
    if (!BlueskyServerEdit->text().trimmed().isEmpty()) {
        const std::optional<QUrl> named = Vaziv::Bluesky::serverFrom(BlueskyServerEdit->text(), &why);
        if (!named)
            return showError(why, BlueskyServerEdit);
        server = *named;
    }
    ErrorLabel->hide();
    const QString password = AppPasswordEdit->text();
    // The password leaves the field before the dialog closes, so it is not there when the dialog
    // is next shown; it goes on only in the signal.
    AppPasswordEdit->clear();
    accept();
    Q_EMIT addBlueskyRequested(*handle, password, server);
}

bool TAccountsDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Delete in the list asks to remove the current row, and returning true keeps the list from
    // handling the key. Every other event goes on to QDialog.
    if (watched == AccountList && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
        askToRemove();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
