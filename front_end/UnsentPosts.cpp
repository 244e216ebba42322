/*
 * Builds the "Unsent posts" dialog and the words that describe unsent texts. UnsentSummary counts
 * outbox entries by kind for a tool tip. The dialog lists outbox->unsent() and refills whenever
 * the outbox emits changed. Its buttons, a double click and the Delete key all act on the current
 * row, whose entry id sits in column 0 under IdRole. Put back hands that id to the window and
 * closes the dialog, while discarding asks first and leaves the redraw to the outbox's changed
 * signal.
 */
#include "UnsentPosts.h"

#include "BarWindow.h"
#include "Outbox.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

using Vaziv::Outbox::Entry;
using Vaziv::Outbox::Kind;

namespace {

// Column 0 of each row carries the entry's id under this role, and chosenId reads it back;
// Qt::UserRole keeps it apart from the display and tool tip data.
constexpr int IdRole = Qt::UserRole;

// A refusal is the service's when its login refused; another network's server is no "service".
bool refusedByService(const Entry &entry)
{
    // One refused account named "twitter" is enough to make the whole entry the service's refusal;
    // an entry refused only by other accounts counts as refused by the server.
    for (const Vaziv::Outbox::AccountState &account : entry.accounts)
        if (account.state == Vaziv::Outbox::State::Refused && account.account == QLatin1StringView("twitter"))
            return true;
    return false;
}

QString kindText(const Entry &entry)
{
    // Kind::Refused reads two ways: refused only by an account other than "twitter", it reads
    // "Refused by the server" instead of UnsentKindText's "Refused by the service".
    if (entry.kind() == Kind::Refused && !refusedByService(entry))
        return QStringLiteral("Refused by the server");
    return UnsentKindText(entry.kind());
}

QString kindWithReason(const Entry &entry)
{
    const QString reason = entry.reason();
    // For example, NotSent with reason "timeout" gives "Not sent: timeout", and an empty reason
    // gives the kind's words alone.
    return reason.isEmpty() ? kindText(entry) : kindText(entry) + QStringLiteral(": ") + reason;
}

} // namespace

QString UnsentKindText(Kind kind)
{
    // NotSent, and any value outside the three cases, falls through to "Not sent" after the
    // switch.
    switch (kind) {
    case Kind::Refused:
        return QStringLiteral("Refused by the service");
    case Kind::MayHavePosted:
        return QStringLiteral("May have been posted");
    case Kind::NotSent:
        break;
    }
    return QStringLiteral("Not sent");
}

QString UnsentSummary(const QList<Entry> &unsent, const std::optional<Entry> &inLine)
{
    // Indexed by int(entry.kind()), which takes Kind's three values to be 0, 1 and 2.
    int counts[3] = {0, 0, 0};
    int refusedByServer = 0;
    for (const Entry &entry : unsent) {
        ++counts[int(entry.kind())];
        if (entry.kind() == Kind::Refused && !refusedByService(entry))
            ++refusedByServer;
    }
    QStringList lines;
    if (!unsent.isEmpty()) {
        QStringList kinds;
        if (counts[int(Kind::NotSent)])
            kinds << QStringLiteral("%1 not sent").arg(counts[int(Kind::NotSent)]);
        // Refusals are split by who refused: 3 refused with 1 by the server gives "2 refused by
        // the service, 1 refused by the server"; kinds counted zero are left out.
        if (counts[int(Kind::Refused)] > refusedByServer)
            kinds << QStringLiteral("%1 refused by the service")
                         .arg(counts[int(Kind::Refused)] - refusedByServer);
        if (refusedByServer)
            kinds << QStringLiteral("%1 refused by the server").arg(refusedByServer);
        if (counts[int(Kind::MayHavePosted)])
            kinds << QStringLiteral("%1 may have been posted").arg(counts[int(Kind::MayHavePosted)]);
        // A single NotSent entry gives "1 unsent text is kept (1 not sent)." followed by the line
        // on how to bring it back.
        lines << (unsent.size() == 1 ? QStringLiteral("%1 unsent text is kept (%2).")
                                     : QStringLiteral("%1 unsent texts are kept (%2)."))
                     .arg(unsent.size())
                     .arg(kinds.join(QStringLiteral(", ")))
              << QStringLiteral("Up in the input line brings them back one by one; \"Unsent posts...\" in "
                                "the window's menu lists them.");
    }
    // This line is added even when unsent is empty, so the result is empty only when neither part
    // has anything to say.
    if (inLine && inLine->kind() == Kind::MayHavePosted)
        lines << QStringLiteral("The text in the input line may have been posted: check before sending it "
                                "again.");
    return lines.join(u'\n');
}

TUnsentPostsDialog::TUnsentPostsDialog(BarWindow *window, Vaziv::Outbox::Outbox *outbox)
    : QDialog(window->widget())
    , window(window)
    , outbox(outbox)
{
    setObjectName(QStringLiteral("UnsentPosts"));
    setWindowTitle(QStringLiteral("Unsent posts"));
    auto *layout = new QVBoxLayout(this);
    auto *intro =
        new QLabel(QStringLiteral("Texts typed and not confirmed by the service, newest first."), this);
    layout->addWidget(intro);

    list = new QTreeWidget(this);
    list->setObjectName(QStringLiteral("UnsentList"));
    list->setAccessibleName(QStringLiteral("Unsent posts"));
    list->setAccessibleDescription(QStringLiteral("Return puts the chosen text back into the input line, "
                                                  "Delete discards it."));
    list->setColumnCount(3);
    list->setHeaderLabels({QStringLiteral("Text"), QStringLiteral("State"), QStringLiteral("Written")});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(1, QHeaderView::Interactive);
    list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    list->setMinimumWidth(560);
    // Lets eventFilter catch Delete on the list before the tree widget handles it.
    list->installEventFilter(this);
    intro->setBuddy(list);
    layout->addWidget(list);

    auto *buttons = new QDialogButtonBox(this);
    putBackButton = buttons->addButton(QStringLiteral("&Put back"), QDialogButtonBox::ActionRole);
    putBackButton->setObjectName(QStringLiteral("PutBack"));
    copyButton = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
    copyButton->setObjectName(QStringLiteral("Copy"));
    discardButton = buttons->addButton(QStringLiteral("&Discard..."), QDialogButtonBox::ActionRole);
    discardButton->setObjectName(QStringLiteral("Discard"));
    QPushButton *close = buttons->addButton(QDialogButtonBox::Close);
    // As the default button, Put back is what Return triggers while the list holds the focus.
    putBackButton->setDefault(true);
    connect(putBackButton, &QPushButton::clicked, this, &TUnsentPostsDialog::putBackChosen);
    connect(copyButton, &QPushButton::clicked, this, &TUnsentPostsDialog::copyChosen);
    connect(discardButton, &QPushButton::clicked, this, &TUnsentPostsDialog::discardChosen);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Keeps the list in step with the outbox, including after a discard confirmed in
    // discardChosen.
    connect(outbox, &Vaziv::Outbox::Outbox::changed, this, &TUnsentPostsDialog::refill);
    // Return reaches the default button; a double click is the mouse's way to the same.
    connect(list, &QTreeWidget::itemDoubleClicked, this, &TUnsentPostsDialog::putBackChosen);
    refill();
    list->setFocus();
}

void TUnsentPostsDialog::refill()
{
    if (!outbox)
        return;
    // Read before clear() so the same entry is chosen again after the refill; if it is gone, the
    // top row is chosen instead.
    const QString chosen = chosenId();
    QList<Entry> unsent = outbox->unsent();
    // Rows appear in the reverse of outbox->unsent()'s order, which the intro calls newest first.
    std::reverse(unsent.begin(), unsent.end());
    list->clear();
    QTreeWidgetItem *current = nullptr;
    for (const Entry &entry : std::as_const(unsent)) {
        const QString written = QLocale().toString(entry.written.toLocalTime(), QLocale::ShortFormat);
        // The pictures come back with the text: the list says first that there are some, where a long text
        // does not elide it.
        const QString shown = entry.images.isEmpty() ? entry.text
                              : entry.images.size() == 1
                                  ? QStringLiteral("(1 image) ") + entry.text
                                  : QStringLiteral("(%1 images) ").arg(entry.images.size()) + entry.text;
        // For example, two images and the text "hi" show as "(2 images) hi".
        auto *item = new QTreeWidgetItem(list, {shown, kindWithReason(entry), written});
        item->setData(0, IdRole, entry.id);
        // The text is a script's or the user's, the reason a server's words: shown as they are, never read
        // as markup (a tool tip decides by itself otherwise).
        item->setToolTip(0, Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal));
        item->setToolTip(1, Qt::convertFromPlainText(kindWithReason(entry), Qt::WhiteSpaceNormal));
        if (entry.id == chosen)
            current = item;
    }
    if (!current && list->topLevelItemCount() > 0)
        current = list->topLevelItem(0);
    list->setCurrentItem(current);
    // A long reason must not squeeze the texts out of sight: it is whole in the column's tool tip.
    // The state itself ("May have been posted") is never cut, only the reason after it.
    int widestState = 0;
    for (const Entry &entry : std::as_const(unsent))
        widestState = std::max(
            widestState, list->fontMetrics().horizontalAdvance(kindText(entry) + QStringLiteral(": \u2026")));
    // Two focus-frame margins plus one pixel on each side, and one average character width more.
    const int padding = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1) +
                        list->fontMetrics().averageCharWidth();
    list->resizeColumnToContents(1);
    // Column 1 gets its content width capped at the larger of 24 average characters and the widest
    // kind with ": …". At 8px per character, a 300px reason with a widest state of 170px and 20px
    // padding gives min(300, max(192, 190)) = 192.
    list->setColumnWidth(
        1, std::min(list->columnWidth(1),
                    std::max(list->fontMetrics().averageCharWidth() * 24, widestState + padding)));
    // There is a current row exactly when the list is not empty, so the buttons are disabled only
    // with nothing to act on.
    const bool any = current != nullptr;
    putBackButton->setEnabled(any);
    copyButton->setEnabled(any);
    discardButton->setEnabled(any);
}

QString TUnsentPostsDialog::chosenId() const
{
    const QTreeWidgetItem *item = list->currentItem();
    return item ? item->data(0, IdRole).toString() : QString();
}

void TUnsentPostsDialog::putBackChosen()
{
    const QString id = chosenId();
    // An empty id means there is no current row.
    if (id.isEmpty())
        return;
    window->putBack(id);
    accept();
}

void TUnsentPostsDialog::copyChosen()
{
    if (!outbox)
        return;
    // The entry may have left the outbox meanwhile; an empty optional copies nothing.
    if (const auto entry = outbox->entry(chosenId()))
        QGuiApplication::clipboard()->setText(entry->text);
}

void TUnsentPostsDialog::discardChosen()
{
    const QString id = chosenId();
    if (id.isEmpty() || !outbox)
        return;
    const std::optional<Entry> entry = outbox->entry(id);
    // Only the wording depends on this: a text with images warns that they go too.
    const bool pictures = entry && !entry->images.isEmpty();
    auto *ask =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Discard unsent text"),
                        pictures ? QStringLiteral("Discard this text and its images? They are removed "
                                                  "from this computer and cannot be brought back.")
                                 : QStringLiteral("Discard this text? It is removed from this computer and "
                                                  "cannot be brought back."),
                        QMessageBox::Discard | QMessageBox::Cancel, this);
    ask->setObjectName(QStringLiteral("DiscardQuestion"));
    // Cancel is the default, so Return in the question does not discard.
    ask->setDefaultButton(QMessageBox::Cancel);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    // The id is captured when asking, so the entry discarded is the one asked about, even if a
    // refill moves the current row. The outbox is checked again because it may go away while the
    // question is open.
    connect(ask, &QMessageBox::finished, this, [this, ask, id] {
        if (ask->clickedButton() == ask->button(QMessageBox::Discard) && outbox)
            outbox->discard(id);
        list->setFocus();
    });
    // open() returns at once; the answer arrives through finished.
    ask->open();
}

bool TUnsentPostsDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Only Delete on the list is taken and swallowed; every other event goes on to QDialog.
    if (watched == list && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
        discardChosen();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
