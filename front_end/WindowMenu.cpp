#include "WindowMenu.h"

#include "AccountsFlow.h"
#include "BarWindow.h"
#include "Config.h"
#include "CredentialStore.h"
#include "ImageStrip.h"
#include "KeysDialog.h"
#include "Outbox.h"
#include "ShellOpen.h"
#include "TwitterLib.h"
#include "VazivVersion.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

TWindowMenu::TWindowMenu(BarWindow *window)
    : QObject(window->widget())
    , window(window)
{
    QWidget *bar = window->widget();
    setObjectName(QStringLiteral("WindowMenu"));
    // The right button on a free spot of the window, or on a label or button, which pass the request on.
    // The input line keeps its own editing menu under the mouse.
    bar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(bar, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { popup(this->window->widget()->mapToGlobal(pos)); });
    // The keys open it below the input line.
    auto *keys = new QAction(bar);
    keys->setObjectName(QStringLiteral("OpenWindowMenu"));
    keys->setShortcuts({QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)});
    keys->setShortcutContext(Qt::WindowShortcut);
    keys->setAutoRepeat(false);
    connect(keys, &QAction::triggered, this, [this] {
        popup(this->window->widget()->mapToGlobal(this->window->inputLine()->geometry().bottomLeft()));
    });
    bar->addAction(keys);
    // X11 turns the Menu key into a context-menu request to the focused widget, which for the input line
    // would be its editing menu; the request is the window's menu there too.
    line = window->inputLine();
    line->installEventFilter(this);
}

bool TWindowMenu::eventFilter(QObject *watched, QEvent *event)
{
    // Only the request itself touches the window: the line also reports here while the window is destroyed.
    if (event->type() == QEvent::ContextMenu && watched == line &&
        static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard) {
        popup(window->widget()->mapToGlobal(window->inputLine()->geometry().bottomLeft()));
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TWindowMenu::popup(const QPoint &globalPos)
{
    if (menu)
        menu->close();
    menu = new QMenu(window->widget());
    menu->setObjectName(QStringLiteral("WindowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (!window->unsentTexts()->unsent().isEmpty())
        menu->addAction(QStringLiteral("&Unsent posts..."), this, &TWindowMenu::openUnsentPosts);
    // What goes with the next post first, apart from the settings below it. Under the classic interface it
    // stays in place, disabled, and its tool tip says why.
    QAction *attach =
        menu->addAction(QStringLiteral("Attach &image..."), window->images(), &TImageStrip::chooseFiles);
    QString whyNot;
    attach->setEnabled(window->images()->canAttach(&whyNot));
    attach->setToolTip(whyNot);
    attach->setStatusTip(whyNot);
    menu->setToolTipsVisible(true);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Application &keys..."), this, [this] { openKeysDialog(); });
    menu->addAction(QStringLiteral("A&ccounts..."), this, [this] { window->accounts()->openDialog(); });
    QAction *logOutAction = menu->addAction(QStringLiteral("&Log out"), this, &TWindowMenu::logOut);
    logOutAction->setEnabled(window->serviceLoggedIn() || StoredLoginExists());
    menu->addSeparator();
    menu->addAction(QStringLiteral("&About Vaziv"), this, &TWindowMenu::showAbout);
    menu->addAction(QStringLiteral("&Quit"), window->widget(), &QWidget::close);
    menu->popup(globalPos);
}

void TWindowMenu::openKeysDialog(const QString &reason)
{
    // One closed a moment ago may not be deleted yet: that one does not count.
    if (keysDialog && keysDialog->isVisible()) {
        keysDialog->raise();
        keysDialog->activateWindow();
        return;
    }
    keysDialog = new TKeysDialog(window->widget(), reason);
    keysDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(keysDialog, &QDialog::accepted, this, [this] {
        window->renewClient();
        window->startServiceLogin();
    });
    keysDialog->open();
}

void TWindowMenu::openUnsentPosts()
{
    if (unsentDialog) {
        unsentDialog->raise();
        unsentDialog->activateWindow();
        return;
    }
    unsentDialog = new TUnsentPostsDialog(window, window->unsentTexts());
    unsentDialog->setAttribute(Qt::WA_DeleteOnClose);
    unsentDialog->open();
}

void TWindowMenu::askForKeys()
{
    const bool unsealFailed =
        !Vaziv::Config::consumerKey().isEmpty() && Vaziv::Config::consumerSecretConfigured();
    openKeysDialog(unsealFailed ? QStringLiteral("The stored API key secret cannot be unsealed under this "
                                                 "account; enter it again.")
                                : QString());
}

void TWindowMenu::logOut()
{
    auto *ask = new QMessageBox(QMessageBox::Question, QStringLiteral("Log out"),
                                QStringLiteral("Log out of Vaziv?\n\nThe saved login is removed from this "
                                               "computer; the set-up button logs in again."),
                                QMessageBox::Yes | QMessageBox::No, window->widget());
    ask->setObjectName(QStringLiteral("LogOutQuestion"));
    ask->setDefaultButton(QMessageBox::No);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    connect(ask, &QMessageBox::finished, this, [this, ask] {
        if (ask->clickedButton() != ask->button(QMessageBox::Yes))
            return;
        window->revokeServiceLogin();
        QString error;
        if (!RemoveSettings(&error)) {
            // Logged out in memory only, the login would come back at the next start without a word.
            auto *box = new QMessageBox(QMessageBox::Warning, ApplicationTitle(),
                                        QStringLiteral("The login could not be removed, so Vaziv stays "
                                                       "logged in.\n\n") +
                                            error,
                                        QMessageBox::Ok, window->widget());
            box->setObjectName(QStringLiteral("LogOutFailedMessage"));
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return;
        }
        window->showLoggedOut();
    });
    ask->open();
}

void TWindowMenu::showAbout()
{
    auto *about = new QDialog(window->widget());
    about->setObjectName(QStringLiteral("AboutVaziv"));
    about->setWindowTitle(QStringLiteral("About Vaziv"));
    about->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(about);
    auto *row = new QHBoxLayout;
    auto *icon = new QLabel(about);
    icon->setPixmap(window->widget()->windowIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    const QString maker = Vaziv::Config::makerUrl();
    auto *text = new QLabel(
        QStringLiteral("<p><b>Vaziv %1</b></p><p>Posts short status updates from a single line that stays "
                       "on top.</p><p><a href=\"%2\">%3</a></p><p>Copyright &copy; 2026 the Vaziv "
                       "developers.<br>Released under the MIT licence.</p>")
            .arg(QLatin1StringView(Vaziv::Version), maker.toHtmlEscaped(), maker.toHtmlEscaped()),
        about);
    text->setObjectName(QStringLiteral("AboutText"));
    text->setTextFormat(Qt::RichText);
    text->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(text, &QLabel::linkActivated, about, [maker] { Vaziv::shellOpen(maker); });
    row->addWidget(text, 1);
    layout->addLayout(row);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, about);
    connect(buttons, &QDialogButtonBox::accepted, about, &QDialog::accept);
    layout->addWidget(buttons);
    about->open();
}
