#pragma once

#include "KeysDialog.h"
#include "UnsentPosts.h"

#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>

class BarWindow;

/// The window's own menu: "Unsent posts..." (while there are any), "Application keys...", "Log out",
/// "About Vaziv", "Quit". It opens with the right
/// button on any free spot of the window, with the Menu key and with Shift+F10. Nothing of the menu or its
/// dialogs exists before it is first asked for.
class TWindowMenu : public QObject
{
    Q_OBJECT
public:
    explicit TWindowMenu(BarWindow *window);

    /// Opens the menu at `globalPos`.
    void popup(const QPoint &globalPos);
    /// Opens the keys dialog (once: a second call raises the open one). On OK the window's client takes the
    /// new keys and the login starts. `reason` says why the keys are asked for, when there is more to say.
    void openKeysDialog(const QString &reason = QString());
    /// Opens the keys dialog where a login cannot start for want of them, saying why when a stored secret
    /// is there but cannot be unsealed.
    void askForKeys();
    /// Opens the list of unsent posts (once: a second call raises the open one).
    void openUnsentPosts();
    /// Asks, then removes the stored login and leaves the window logged out. The unsent texts stay.
    void logOut();
    /// The version, the maker's address and the licence.
    void showAbout();

    /// The menu while it is open, for tests.
    QMenu *openMenu() const { return menu; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    BarWindow *window;
    QObject *line = nullptr; // the window's input line, compared with, never used
    QPointer<QMenu> menu;
    QPointer<TKeysDialog> keysDialog;
    QPointer<TUnsentPostsDialog> unsentDialog;
};
