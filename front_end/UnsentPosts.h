#pragma once

#include "OutboxFormat.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

#include <optional>

class QPushButton;
class QTreeWidget;
class BarWindow;
namespace Vaziv::Outbox {
class Outbox;
}

/// What the status line says when a text that may have been posted comes back into the input line.
inline const QString MayHavePostedNotice =
    QStringLiteral("It may have been posted: check before sending it again.");

/// The kind of an unsent text as the list and the tool tip name it.
QString UnsentKindText(Vaziv::Outbox::Kind kind);

/// The tool tip's words for what an earlier run kept: how many unsent texts there are and of which kind,
/// where to find them, and whether the text in the input line (`inLine`, the entry it came back from)
/// may have been posted. Empty when nothing was kept.
QString UnsentSummary(const QList<Vaziv::Outbox::Entry> &unsent,
                      const std::optional<Vaziv::Outbox::Entry> &inLine);

/// "Unsent posts": the texts typed and not confirmed, newest first, each with its kind, its reason and when
/// it was written, to put one back into the input line, copy it, or discard it (asked once). Reached from
/// the keyboard alone: the list holds the focus, Return puts the chosen text back, Delete discards it.
class TUnsentPostsDialog : public QDialog
{
    Q_OBJECT
public:
    TUnsentPostsDialog(BarWindow *window, Vaziv::Outbox::Outbox *outbox);

    /// Asks, then discards the chosen text.
    void discardChosen();
    void putBackChosen();
    void copyChosen();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refill();
    QString chosenId() const;

    BarWindow *window;
    QPointer<Vaziv::Outbox::Outbox> outbox;
    QTreeWidget *list = nullptr;
    QPushButton *putBackButton = nullptr;
    QPushButton *copyButton = nullptr;
    QPushButton *discardButton = nullptr;
};
