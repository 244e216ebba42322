/*
 * Attaches pictures to the post being written: from the clipboard when Paste is pressed in the
 * input line, from drops on the bar, or from a file dialog. Every route ends in attachFrom, which
 * checks each file and hands the bytes or the decoded image to the preparer under a ticket taken
 * from nextSerial. When prepared reports back, the animated-GIF and count rules are checked, and
 * addPicture puts a TImageThumb in a row under the input line, growing the bar to fit. Each
 * picture is known by its serial, not its index, so thumbnails, the description dialog and the
 * post in flight still find it after others are removed. After every change keepWithDraft stores
 * the pictures with the outbox draft; send hands them to the flow with the text, and postEnded or
 * abortPost settles what stays.
 */
#include "ImageStrip.h"

#include "Post.h"
#include "TwitterAccount.h"

#include "ConsumerKeys.h"

#include "BarWindow.h"
#include "Outbox.h"
#include "PostFlow.h"
#include "TwitterLib.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

// Messages below warning level are off in this category unless logging rules enable them; refuse
// writes its warnings here.
Q_LOGGING_CATEGORY(lcImages, "vaziv.images", QtWarningMsg)

namespace {

// A file read whole before it is prepared: a camera's largest photos are well below this.
constexpr qint64 MaxFileBytes = 64 * 1024 * 1024;
// The horizontal space between thumbnails: relayout puts thumbnail i at i * (ThumbSize + Gap), so
// the third one starts at 2 * (ThumbSize + 4).
constexpr int Gap = 4;
// Shown as the detail of the status whenever canAttach or send finds that the flow will not carry
// pictures.
const QString TodaysInterfaceOnly =
    QStringLiteral("Images can be posted only through the service's interface of today: set "
                   "VAZIV_API_VERSION=2, or choose it in Application keys.");

// Judged by the location and the suffix alone, with no byte read: "PHOTO.JPG" on disk passes,
// because the suffix is lower-cased, while any non-local URL fails.
bool looksLikePictureFile(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const QString suffix = QFileInfo(url.toLocalFile()).suffix().toLower();
    return suffix == u"png" || suffix == u"jpg" || suffix == u"jpeg" || suffix == u"gif" || suffix == u"webp";
}

// Return in the description presses OK, as in any one-field dialog, with Ctrl held or not; only a line break
// typed on purpose (Shift+Return) goes into the text, and then as a new line the box shows, not a hidden
// line separator.
class ReturnPressesOk : public QObject
{
public:
    // Parented to the edit, so the filter is deleted together with the edit it watches.
    ReturnPressesOk(QPlainTextEdit *edit, QPushButton *ok)
        : QObject(edit)
        , edit(edit)
        , ok(ok)
    {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Returning false lets every other event, and every key press on another object, go on to
        // its usual handling.
        if (watched != edit || event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // The keypad flag is dropped so that Enter on the numeric keypad counts as Return: Shift
        // with keypad Enter leaves only ShiftModifier and inserts a line.
        const Qt::KeyboardModifiers held = key->modifiers() & ~Qt::KeypadModifier;
        if (held == Qt::ShiftModifier) {
            // Goes in at the cursor, replacing any selection; returning true stops the edit from
            // also handling the same key.
            edit->textCursor().insertText(QStringLiteral("\n"));
            return true;
        }
        if (held == Qt::NoModifier || held == Qt::ControlModifier) {
            ok->click();
            return true;
        }
        // Alt or any other combination goes on to the edit's own handling.
        return false;
    }

private:
    QPlainTextEdit *edit;
    QPushButton *ok;
};

} // namespace

// Keeps a copy scaled to three times the thumbnail's side, so that paintEvent can scale down
// sharply for screens up to three device pixels per logical pixel without the full picture being
// held.
TImageThumb::TImageThumb(const QImage &picture, QWidget *parent)
    : QAbstractButton(parent)
{
    // Reached with Tab like the link; a click or Return opens its description.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    const int side = TImageStrip::ThumbSize * 3;
    source = picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Fixed at the square ThumbSize, so the row's layout in relayout can place thumbnails by
    // arithmetic.
    setFixedSize(sizeHint());
}

QSize TImageThumb::sizeHint() const
{
    return QSize(TImageStrip::ThumbSize, TImageStrip::ThumbSize);
}

void TImageThumb::setDescribed(bool described)
{
    // Drives both the ALT badge in paintEvent and the tooltip, which updateNames copies into the
    // accessible description; update() is needed to repaint the badge.
    hasDescription = described;
    setToolTip(described
                   ? QStringLiteral("Enter or a click changes the description; Delete removes the image.")
                   : QStringLiteral("No description yet: press Enter or click to describe the image."));
    update();
}

void TImageThumb::paintEvent(QPaintEvent *)
{
    // Scaled for the screen's own pixels, so that it stays sharp at 200 %.
    const qreal dpr = devicePixelRatioF();
    // Two pixels are left on each side for the frame drawn last.
    const QSize inner = (size() - QSize(4, 4));
    // Rebuilt only when empty or when the ratio has changed, for instance after the window moves
    // to a 200 % screen; inner * dpr then asks for twice the pixels.
    if (cached.isNull() || !qFuzzyCompare(cached.devicePixelRatio(), dpr)) {
        cached =
            QPixmap::fromImage(source.scaled(inner * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        cached.setDevicePixelRatio(dpr);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The size in logical pixels, so the centring below works at any ratio: an 80 x 40
    // device-pixel cache at ratio 2 is placed as 40 x 20.
    const QSizeF shown = cached.deviceIndependentSize();
    const QPointF at((width() - shown.width()) / 2, (height() - shown.height()) / 2);
    painter.drawPixmap(at, cached);
    if (!hasDescription) {
        // A red corner flag and "ALT": the picture still needs its description.
        const QRectF badge(1, height() - 13, 21, 12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(160, 0, 0));
        painter.drawRoundedRect(badge, 3, 3);
        QFont font = painter.font();
        font.setPixelSize(9);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, QStringLiteral("ALT"));
    }
    // With focus the frame is the palette's highlight colour, two pixels wide; otherwise a
    // translucent black line one pixel wide.
    QPen frame(hasFocus() ? palette().color(QPalette::Highlight) : QColor(0, 0, 0, 90));
    frame.setWidthF(hasFocus() ? 2 : 1);
    painter.setPen(frame);
    painter.setBrush(Qt::NoBrush);
    // Inset by one pixel so that the pen stays inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
}

void TImageThumb::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter click, which opens the description dialog through the connection made in
    // addPicture; Delete and Backspace emit removeRequested, which addPicture connects to
    // removePicture.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        click();
        return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        Q_EMIT removeRequested();
        return;
    default:
        // Other keys, Space among them, keep the button's usual behaviour.
        QAbstractButton::keyPressEvent(event);
    }
}

// Parented to the bar's widget, so it lives as long as the bar. Drops must be accepted by the
// widget for drag events to reach the filter installed on it; the filter on the input line catches
// Paste.
TImageStrip::TImageStrip(BarWindow *window, PostFlow *flow)
    : QObject(window->widget())
    , window(window)
    , flow(flow)
{
    setObjectName(QStringLiteral("ImageStrip"));
    // Each preparation reports back here with the ticket it was started under.
    connect(&preparer, &Vaziv::Media::ImagePreparer::prepared, this, &TImageStrip::prepared);
    // The picture as a post keeps it; each network makes its own smaller version from it where it must.
    preparer.setMaxBytes(Vaziv::Media::MaxKeptImageBytes);
    window->widget()->setAcceptDrops(true);
    window->widget()->installEventFilter(this);
    window->inputLine()->installEventFilter(this);
}

bool TImageStrip::canAttach(QString *why) const
{
    // Offered whenever an account the post goes to takes pictures.
    if (flow->picturesGo(false))
        return true;
    if (why)
        *why = TodaysInterfaceOnly;
    return false;
}

bool TImageStrip::attachFrom(const QMimeData *mime)
{
    // No data means nothing to attach, so the caller's default handling goes on.
    if (!mime)
        return false;
    QList<QUrl> files;
    for (const QUrl &url : mime->urls())
        if (looksLikePictureFile(url))
            files.append(url);
    // Text is pasted as text, as it always was; a picture only when nothing else is on offer.
    const bool picture = mime->hasImage() && !mime->hasText();
    // False tells eventFilter the data is not this strip's: a plain-text paste then lands in the
    // input line as usual.
    if (files.isEmpty() && !picture)
        return false;
    QString why;
    // Once something pictorial is on offer, true is returned even on refusal, so the paste or drop
    // is consumed and no file path is pasted as text.
    if (!canAttach(&why)) {
        refuse(why);
        return true;
    }
    // A raw image is used only when no file qualified; picture files take precedence.
    if (files.isEmpty()) {
        attachImage(qvariant_cast<QImage>(mime->imageData()));
        return true;
    }
    // Each file stands alone: an unreadable file or one over 64 MiB (67,108,864 bytes) is refused
    // and the rest still attach; a file of exactly that size is read.
    for (const QUrl &url : std::as_const(files)) {
        QFile file(url.toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) {
            refuse(QStringLiteral("%1 cannot be opened: %2")
                       .arg(QFileInfo(file).fileName(), file.errorString()));
            continue;
        }
        if (file.size() > MaxFileBytes) {
            refuse(QStringLiteral("%1 is too large to post.").arg(QFileInfo(file).fileName()));
            continue;
        }
        attachData(file.readAll(), QFileInfo(file).fileName());
    }
    return true;
}

void TImageStrip::attachData(const QByteArray &data, const QString &name)
{
    // Pictures still being prepared are counted too, so quick drops cannot pass the limit before
    // any preparation ends: with MaxImages between attached and pending, the next is refused at
    // once.
    if (count() + pendingAnimated.size() >= Vaziv::Media::MaxImages) {
        refuse(QStringLiteral("A post carries at most four images."));
        return;
    }
    Q_UNUSED(name);
    // The ticket later becomes the picture's serial in addPicture and fixes its place in the row;
    // its entry in pendingAnimated marks it as pending until prepared removes it.
    const int ticket = nextSerial++;
    pendingAnimated.insert(ticket, false);
    window->showStatus(QStringLiteral("Preparing image..."), {});
    preparer.prepare(data, ticket);
}

// As attachData, for an image already decoded, such as one on the clipboard.
void TImageStrip::attachImage(const QImage &image)
{
    if (count() + pendingAnimated.size() >= Vaziv::Media::MaxImages) {
        refuse(QStringLiteral("A post carries at most four images."));
        return;
    }
    const int ticket = nextSerial++;
    pendingAnimated.insert(ticket, false);
    window->showStatus(QStringLiteral("Preparing image..."), {});
    preparer.prepare(image, ticket);
}

// Refused before any dialog opens when the post cannot carry pictures.
void TImageStrip::chooseFiles()
{
    QString why;
    if (!canAttach(&why)) {
        refuse(why);
        return;
    }
    // Opened without blocking and deleted on close; the accepted signal arrives while the dialog
    // still exists, so the lambda may read it.
    auto *dialog = new QFileDialog(window->widget(), QStringLiteral("Attach image"));
    dialog->setObjectName(QStringLiteral("AttachImageDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters({QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)")});
    // Falls back from the last folder used to the Pictures folder and then to home, each only if
    // it exists as a directory.
    QString folder = lastFolder;
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!QFileInfo(folder).isDir())
        folder = QDir::homePath();
    dialog->setDirectory(folder);
    // Qt's own dialog reports filesSelected and a platform one urlsSelected: the result itself is read, so
    // Open, a double click and a typed path attach alike whichever dialog is there.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const QList<QUrl> urls = dialog->selectedUrls();
        if (urls.isEmpty())
            return;
        // The first selection's folder is remembered for next time, only for a local file.
        if (urls.first().isLocalFile())
            lastFolder = QFileInfo(urls.first().toLocalFile()).absolutePath();
        // A temporary QMimeData sends the selection through the same checks as a drop; false comes
        // back only when no selected file has a picture suffix.
        QMimeData mime;
        mime.setUrls(urls);
        if (!attachFrom(&mime))
            refuse(QStringLiteral("Only PNG, JPEG, GIF and WebP images can be attached."));
    });
    dialog->open();
}

void TImageStrip::prepared(int ticket, const Vaziv::Media::Preparation &result)
{
    // Removed first, so that the count and the preparing() check below treat this ticket as
    // finished.
    pendingAnimated.remove(ticket);
    if (!result.image) {
        refuse(result.error);
    } else {
        const Vaziv::Media::PreparedImage &image = *result.image;
        // An animated picture must be alone: it is refused when anything is already attached, and
        // anything arriving is refused while an animated one is there, so a PNG after a GIF is
        // refused.
        bool animatedThere = false;
        for (const Picture &p : std::as_const(pictures))
            animatedThere = animatedThere || p.upload.animated;
        if ((image.animated && !pictures.isEmpty()) || animatedThere) {
            refuse(QStringLiteral("An animated GIF goes alone in a post, without other images."));
        } else if (count() >= Vaziv::Media::MaxImages) {
            refuse(QStringLiteral("A post carries at most four images."));
        } else {
            // Starts with no description; the ticket becomes the serial, so the row follows the
            // order of attaching.
            addPicture({image.bytes, image.mimeType, {}, image.size, image.animated}, ticket);
            window->showStatus(QStringLiteral("Image attached: press Tab and Enter to describe it."), {});
        }
    }
    // A send that came while pictures were being prepared left its text in waitingText; when no
    // preparation is left it is sent or given back here, and the exchange empties it so this
    // happens once.
    if (!preparing() && !waitingText.isEmpty()) {
        const QString text = std::exchange(waitingText, QString());
        if (!result.image) {
            // The picture meant for this post could not be had: the post waits for the user.
            flow->giveBackPost(std::exchange(postId, QString()), text, Vaziv::Outbox::State::NotSent,
                               QStringLiteral("An image of the post could not be prepared."), false);
            // postId was emptied just above, so keepWithDraft gives the pictures back to the
            // draft.
            keepWithDraft();
            return;
        }
        send(text);
    }
}

// Clicks and removals look the picture up by serial when they happen, because indices shift as
// pictures are taken off.
void TImageStrip::addPicture(const Vaziv::Posting::Image &image, int serial)
{
    Picture picture;
    picture.serial = serial;
    picture.upload.bytes = image.bytes;
    picture.upload.mimeType = image.mimeType;
    picture.upload.animated = image.animated;
    picture.upload.altText = image.altText;
    picture.size = image.size;
    // The thumbnail is decoded from the prepared bytes, the same bytes that are posted.
    QImage shown = QImage::fromData(image.bytes);
    // The row exists only while it holds pictures, so an empty bar has the widgets it always had.
    if (!row) {
        row = new QWidget(window->widget());
        row->setObjectName(QStringLiteral("ImageRow"));
    }
    picture.thumb = new TImageThumb(shown, row);
    picture.thumb->setObjectName(QStringLiteral("ImageThumb%1").arg(count() + 1));
    picture.thumb->setDescribed(!image.altText.isEmpty());
    connect(picture.thumb, &QAbstractButton::clicked, this, [this, serial] {
        for (int i = 0; i < count(); ++i)
            if (pictures[i].serial == serial)
                describe(i);
    });
    connect(picture.thumb, &TImageThumb::removeRequested, this, [this, serial] {
        for (int i = 0; i < count(); ++i)
            if (pictures[i].serial == serial) {
                removePicture(i);
                return;
            }
    });
    // In the order they were attached, whichever preparation ends first.
    qsizetype at = pictures.size();
    while (at > 0 && pictures[at - 1].serial > serial)
        --at;
    pictures.insert(at, picture);
    picture.thumb->show();
    relayout();
    keepWithDraft();
}

// While a post is on its way or waiting under postId, the draft is given an empty list, so the
// same pictures are not kept twice.
void TImageStrip::keepWithDraft()
{
    // While a post carries them they are its entry's; otherwise the draft's, so that a crash loses neither
    // them nor their descriptions.
    if (flow->outbox())
        flow->outbox()->setDraftImages(posting() || !postId.isEmpty() ? QList<Vaziv::Posting::Image>()
                                                                      : images());
}

// Each gets a fresh serial, so the order they come in is kept; any beyond MaxImages are left out
// without a message.
void TImageStrip::restore(const QList<Vaziv::Posting::Image> &images)
{
    // Already prepared when they were first attached: they come back as they went.
    for (const Vaziv::Posting::Image &image : images)
        if (count() < Vaziv::Media::MaxImages)
            addPicture(image, nextSerial++);
}

// In the row's order, with descriptions, so the draft and the post see the pictures as they are
// shown.
QList<Vaziv::Posting::Image> TImageStrip::images() const
{
    QList<Vaziv::Posting::Image> out;
    for (const Picture &p : pictures)
        out.append({p.upload.bytes, p.upload.mimeType, p.upload.altText, p.size, p.upload.animated});
    return out;
}

// Taken from the last, so the indices still to be removed stay valid; each removal also updates
// the status and the draft.
void TImageStrip::clear()
{
    while (count() > 0)
        removePicture(count() - 1);
}

// Logged and shown, the reason as the status's detail.
void TImageStrip::refuse(const QString &reason)
{
    qCWarning(lcImages).noquote() << "an image was not attached:" << reason;
    window->showStatus(QStringLiteral("Image not attached."), reason, BarWindow::StatusKind::Failure);
}

// Out-of-range indices are ignored, which lets the dialog pass -1 for a picture already gone; the
// text is cut to MaxAltTextLength UTF-16 units.
void TImageStrip::setAltText(int index, const QString &text)
{
    if (index < 0 || index >= count())
        return;
    pictures[index].upload.altText = text.left(Vaziv::Media::MaxAltTextLength);
    pictures[index].thumb->setDescribed(!pictures[index].upload.altText.isEmpty());
    updateNames();
    keepWithDraft();
}

void TImageStrip::removePicture(int index)
{
    if (index < 0 || index >= count())
        return;
    // A picture taken off while its post is still uploading stops that post: it must not go out anyway.
    const bool stopsPost = posting() && sentSerials.contains(pictures[index].serial);
    if (stopsPost)
        abortPost();
    // Read before the thumbnail goes, so focus can move on: removing index 2 of three focuses the
    // new last one, index 1; with none left, the input line.
    const bool hadFocus = pictures[index].thumb->hasFocus();
    Picture picture = pictures.takeAt(index);
    // Its description dialog closes with it, since its serial will no longer be found.
    if (box && boxSerial == picture.serial)
        box->close();
    picture.thumb->hide();
    // Deleted later because removal can start from the thumbnail's own removeRequested signal, and
    // the sender must outlive its handler.
    picture.thumb->deleteLater();
    relayout();
    keepWithDraft();
    if (hadFocus) {
        if (count() > 0)
            pictures[qMin(index, count() - 1)].thumb->setFocus();
        else
            window->inputLine()->setFocus();
    }
    if (stopsPost)
        window->showStatus(QStringLiteral("Post stopped: one of its images was removed."),
                           QStringLiteral("Its text is back in the input line; send it again when ready."));
    else
        window->showStatus(count() ? QStringLiteral("Image removed.") : QStringLiteral("No images attached."),
                           {});
}

void TImageStrip::describe(int index)
{
    if (index < 0 || index >= count())
        return;
    // Only one description dialog at a time: a dialog already open is closed first.
    if (box)
        box->close();
    const Picture &picture = pictures[index];
    boxSerial = picture.serial;
    box = new QDialog(window->widget());
    box->setObjectName(QStringLiteral("AltTextDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Describe image %1 of %2").arg(index + 1).arg(count()));
    auto *layout = new QVBoxLayout(box);
    auto *preview = new QLabel(box);
    // The preview fits 240 x 160 logical pixels, drawn at the screen's device pixels so it stays
    // sharp.
    const qreal dpr = window->widget()->devicePixelRatioF();
    QPixmap pixmap =
        QPixmap::fromImage(QImage::fromData(picture.upload.bytes)
                               .scaled(QSize(240, 160) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(dpr);
    preview->setPixmap(pixmap);
    preview->setAlignment(Qt::AlignCenter);
    layout->addWidget(preview);
    auto *label = new QLabel(QStringLiteral("&Description for people who cannot see the image:"), box);
    layout->addWidget(label);
    auto *edit = new QPlainTextEdit(box);
    edit->setObjectName(QStringLiteral("AltTextEdit"));
    edit->setTabChangesFocus(true);
    edit->setPlainText(picture.upload.altText);
    edit->setAccessibleName(QStringLiteral("Description"));
    edit->setMinimumWidth(320);
    edit->setFixedHeight(edit->fontMetrics().lineSpacing() * 4 + 12);
    label->setBuddy(edit);
    layout->addWidget(edit);
    auto *left = new QLabel(box);
    left->setObjectName(QStringLiteral("AltTextLeft"));
    layout->addWidget(left);
    const auto updateLeft = [edit, left] {
        const QString text = edit->toPlainText();
        if (text.size() > Vaziv::Media::MaxAltTextLength) {
            // Cut where the limit falls, never inside a surrogate pair.
            int cut = Vaziv::Media::MaxAltTextLength;
            // A limit that falls just after a high surrogate cuts one unit earlier, so a pair at
            // N-1 and N keeps N-1 units.
            if (QChar::isHighSurrogate(text.at(cut - 1).unicode()))
                --cut;
            // Blocked so that setPlainText does not run this lambda again through textChanged.
            QSignalBlocker blocker(edit);
            edit->setPlainText(text.left(cut));
            edit->moveCursor(QTextCursor::End);
        }
        left->setText(
            QStringLiteral("%1 of %2 characters left.")
                .arg(QLocale().toString(Vaziv::Media::MaxAltTextLength - edit->toPlainText().size()),
                     QLocale().toString(Vaziv::Media::MaxAltTextLength)));
    };
    connect(edit, &QPlainTextEdit::textChanged, box, updateLeft);
    // Run once so the count is right before the first keystroke.
    updateLeft();
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, box);
    QPushButton *remove =
        buttons->addButton(QStringLiteral("&Remove image"), QDialogButtonBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("RemoveImage"));
    layout->addWidget(buttons);
    const int serial = picture.serial;
    // Looked up by serial each time, since the picture may have moved or gone while the dialog was
    // open; -1 then makes setAltText and removePicture do nothing.
    const auto indexOf = [this, serial] {
        for (int i = 0; i < this->count(); ++i)
            if (pictures[i].serial == serial)
                return i;
        return -1;
    };
    // Owned by the edit, so it goes when the dialog does.
    edit->installEventFilter(new ReturnPressesOk(edit, buttons->button(QDialogButtonBox::Ok)));
    connect(buttons, &QDialogButtonBox::accepted, box, [this, edit, indexOf] {
        setAltText(indexOf(), edit->toPlainText());
        box->accept();
        // The status asked for a description; once it is given, it says which picture still lacks one.
        int undescribed = -1;
        // The first picture still without a description, numbered from 1 in the status.
        for (int i = 0; i < count() && undescribed < 0; ++i)
            if (pictures[i].upload.altText.isEmpty())
                undescribed = i;
        if (undescribed < 0)
            window->showStatus(QStringLiteral("Image described."), {});
        else
            window->showStatus(
                QStringLiteral("Image %1 has no description yet: press Tab and Enter to describe it.")
                    .arg(undescribed + 1),
                {});
    });
    connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
    connect(remove, &QPushButton::clicked, box, [this, indexOf] {
        // The dialog closes before the picture goes; removePicture would close it too, as
        // boxSerial matches.
        box->accept();
        removePicture(indexOf());
    });
    // On any ending, focus returns to the thumbnail if its picture is still attached.
    connect(box, &QDialog::finished, this, [this, indexOf] {
        const int i = indexOf();
        if (i >= 0)
            pictures[i].thumb->setFocus();
    });
    edit->setFocus();
    box->open();
}

QList<Vaziv::Media::UploadItem> TImageStrip::uploadState() const
{
    QList<Vaziv::Media::UploadItem> items;
    for (const Picture &p : pictures)
        items.append(flow->serviceAccount()->uploadOf(p.upload.bytes));
    return items;
}

QList<Vaziv::Media::PreparedImage> TImageStrip::preparedImages() const
{
    QList<Vaziv::Media::PreparedImage> images;
    for (const Picture &p : pictures)
        images.append({p.upload.bytes, p.upload.mimeType, p.size, p.upload.animated});
    return images;
}

void TImageStrip::relayout()
{
    // The row needs ThumbSize + 6 pixels while pictures are attached; comparing with grownBy makes
    // the bar grow once: the first picture gives ThumbSize + 6, the second 0, removing the last
    // -(ThumbSize + 6).
    const int rowHeight = count() ? ThumbSize + 6 : 0;
    const int delta = rowHeight - grownBy;
    if (delta != 0) {
        // Everything below the input line moves down by the strip's row, and back up once it is empty.
        for (QWidget *below : window->belowInputLine())
            below->move(below->x(), below->y() + delta);
        QWidget *bar = window->widget();
        bar->setFixedSize(bar->width(), bar->height() + delta);
        grownBy = rowHeight;
    }
    if (count() == 0) {
        if (row)
            row->deleteLater();
        row = nullptr;
    } else {
        // Wide enough for every thumbnail and the gap after each.
        row->setGeometry(8, 30, count() * (ThumbSize + Gap), ThumbSize + 2);
        row->show();
    }
    // Tab goes from the input line through the thumbnails left to right and then to the link.
    QWidget *previous = window->inputLine();
    for (int i = 0; i < count(); ++i) {
        pictures[i].thumb->move(i * (ThumbSize + Gap), 1);
        // Renamed so the names match positions after a removal.
        pictures[i].thumb->setObjectName(QStringLiteral("ImageThumb%1").arg(i + 1));
        QWidget::setTabOrder(previous, pictures[i].thumb);
        previous = pictures[i].thumb;
    }
    QWidget::setTabOrder(previous, window->link());
    updateNames();
    window->widget()->update();
}

void TImageStrip::updateNames()
{
    for (int i = 0; i < count(); ++i) {
        const QString alt = pictures[i].upload.altText;
        pictures[i].thumb->setAccessibleName(QStringLiteral("Image %1 of %2: ").arg(i + 1).arg(count()) +
                                             (alt.isEmpty() ? QStringLiteral("no description") : alt));
        pictures[i].thumb->setAccessibleDescription(pictures[i].thumb->toolTip());
    }
}

bool TImageStrip::send(const QString &text)
{
    // False means the strip has nothing to do with this post; true means it took charge, even when
    // it only showed a status.
    if (pictures.isEmpty() && !preparing())
        return false;
    if (posting()) {
        window->showStatus(QStringLiteral("Still sending the images of the last post."), {});
        return true;
    }
    // Never a post that leaves a picture out: where an account it goes to takes none, it waits.
    if (!flow->picturesGo(true)) {
        window->showStatus(QStringLiteral("Error communicating with Twitter."), TodaysInterfaceOnly,
                           BarWindow::StatusKind::Failure);
        return true;
    }
    // An empty postId means the post has no outbox entry yet; a second call, after a preparation
    // ended, reuses the entry.
    const bool first = postId.isEmpty();
    if (first && flow->inFlight()) {
        // A post on the wire is never given up for this one, which would give back a text the service may
        // have; the pictures and the text stay where they are until it has ended.
        window->showStatus(
            QStringLiteral("Still sending the post before it: send this one once it has gone."), {});
        return true;
    }
    if (first) {
        // On disk with its pictures before anything of the post goes out, as any other post.
        postId = flow->begin(text, &postAccounts, images()).key;
    }
    window->inputLine()->clear();
    // As for any post: the draft that held it, pictures and all, is gone before the post can be confirmed.
    keepWithDraft();
    flow->outbox()->saveDraftNow();
    // The text waits in waitingText; prepared calls send again once nothing is being prepared, and
    // that call is not the first.
    if (preparing()) {
        // Never a post without the picture the user attached: it goes once the picture is ready.
        waitingText = text;
        window->showStatus(QStringLiteral("Preparing image..."), {});
        return true;
    }
    window->showStatus(QStringLiteral("Sending message.."), {});
    ProvideConsumerKeys(flow->serviceAccount()->client());
    // These serials tell postEnded which pictures went with the post, even if more are attached
    // meanwhile.
    QList<int> serials;
    for (const Picture &p : std::as_const(pictures))
        serials.append(p.serial);
    // A post that waited for a preparation is kept with every picture it now goes with.
    if (!first)
        flow->outbox()->setImages(postId, images());
    // Through the poster, as every post: the images go first, each with its description, then the post.
    Vaziv::Posting::Post post;
    post.text = text;
    post.images = images();
    // postId is emptied as the post is handed over, so keepWithDraft and a later send treat the
    // next post as new.
    post.key = std::exchange(postId, QString());
    const QStringList accounts = postAccounts;
    flow->startRequest([this, post, accounts, serials] {
        // Set only inside the request passed to startRequest, just before the flow sends.
        sentSerials = serials;
        flow->send(post, accounts);
    });
    return true;
}

void TImageStrip::postEnded(bool sent)
{
    // Emptied here, so a second report for the same post does nothing.
    const QList<int> serials = std::exchange(sentSerials, {});
    // On failure the pictures stay in the bar and are given back to the draft.
    if (!sent || serials.isEmpty()) {
        // Left in the bar: the draft's again.
        if (!serials.isEmpty())
            keepWithDraft();
        return;
    }
    // Walked backwards so that removeAt does not shift pictures not yet visited.
    for (int i = count() - 1; i >= 0; --i)
        if (serials.contains(pictures[i].serial)) {
            if (box && boxSerial == pictures[i].serial)
                box->close();
            const bool hadFocus = pictures[i].thumb->hasFocus();
            pictures[i].thumb->hide();
            pictures[i].thumb->deleteLater();
            pictures.removeAt(i);
            if (hadFocus)
                window->inputLine()->setFocus();
        }
    relayout();
    keepWithDraft();
}

void TImageStrip::abortPost()
{
    // Nothing in flight, nothing to stop; once sentSerials is empty, postEnded leaves the pictures
    // in the bar.
    if (std::exchange(sentSerials, {}).isEmpty())
        return;
    flow->startRequest([] {});
    keepWithDraft();
}

bool TImageStrip::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        // Paste is tried as pictures first; attachFrom returns false for plain text, so the input
        // line pastes it itself.
        if (watched == window->inputLine() && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Paste))
            return attachFrom(QGuiApplication::clipboard()->mimeData());
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // A drag-enter event is also a drag-move event, so one cast serves both.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        const QMimeData *mime = drag->mimeData();
        bool files = false;
        for (const QUrl &url : mime->urls())
            files = files || looksLikePictureFile(url);
        // The same test as attachFrom; accepting is what lets the drop be delivered to this
        // filter.
        if (files || (mime->hasImage() && !mime->hasText())) {
            drag->acceptProposedAction();
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // A drop attachFrom does not take goes on to the base class.
        if (attachFrom(drop->mimeData())) {
            drop->acceptProposedAction();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
