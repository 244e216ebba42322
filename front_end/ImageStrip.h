#pragma once

#include "ImagePreparation.h"
#include "MediaUpload.h"
#include "Post.h"

#include <QAbstractButton>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

class BarWindow;
class PostFlow;
class QDialog;
class QMimeData;

/// One attached picture in the bar: its thumbnail, reached with Tab; a click, Return or Enter opens the
/// box for its description, Delete removes it. Marked while it has no description.
class TImageThumb : public QAbstractButton
{
    Q_OBJECT
public:
    TImageThumb(const QImage &picture, QWidget *parent);
    QSize sizeHint() const override;
    void setDescribed(bool described);
    bool described() const { return hasDescription; }

Q_SIGNALS:
    void removeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QImage source; // a few times the thumbnail's size, so each scale factor gets a sharp copy
    QPixmap cached;
    bool hasDescription = false;
};

/// The pictures of the next post, beside the input line of the window: attached by pasting, dropping
/// or the menu, prepared off the window's thread (upright, no metadata, within the service's limits),
/// each with a description. The strip grows the window by its own height while it holds pictures and
/// gives it back when it is empty. It sends a post that has pictures: each one uploaded and described,
/// then the post with their ids; what fails leaves the text and the pictures, with what the service has
/// already taken, for the next try.
class TImageStrip : public QObject
{
    Q_OBJECT
public:
    /// The thumbnails' size, in device-independent pixels.
    static constexpr int ThumbSize = 36;

    /// Grows `window`, and sends through `flow`.
    TImageStrip(BarWindow *window, PostFlow *flow);

    /// Whether pictures can go with a post now (the client speaks today's interface); when not, `why`.
    bool canAttach(QString *why = nullptr) const;
    /// Attaches what `mime` holds: picture files it names or a picture itself. False when it holds none
    /// (so the caller handles it as text); true once taken, also when a picture is refused with a word.
    bool attachFrom(const QMimeData *mime);
    /// Starts preparing a picture file's bytes, or pixels, for attaching; refusals are shown in the window.
    void attachData(const QByteArray &data, const QString &name);
    void attachImage(const QImage &image);
    /// Opens the file dialog of "Attach image...".
    void chooseFiles();

    int count() const { return int(pictures.size()); }
    bool preparing() const { return preparer.pending() > 0; }
    bool posting() const { return !sentSerials.isEmpty(); }
    QString altText(int index) const { return pictures.value(index).upload.altText; }
    void setAltText(int index, const QString &text);
    void removePicture(int index);
    TImageThumb *thumbnail(int index) const { return pictures.value(index).thumb; }
    /// Opens the description box of picture `index` (one at a time).
    void describe(int index);
    QDialog *descriptionBox() const { return box; }
    /// What the service has been sent of each picture (media ids, descriptions), for tests.
    QList<Vaziv::Media::UploadItem> uploadState() const;
    /// The pictures as prepared, for the other networks' uploads.
    QList<Vaziv::Media::PreparedImage> preparedImages() const;
    /// The pictures as they go with a post, descriptions included.
    QList<Vaziv::Posting::Image> images() const;
    /// Puts back pictures that went with a kept post, as far as there is room.
    void restore(const QList<Vaziv::Posting::Image> &images);
    /// Removes every picture.
    void clear();

    /// Sends `text` with the pictures when there are any: true when it took the post over (also when it
    /// waits for a preparation), false when there are none and the window posts as before.
    bool send(const QString &text);
    /// Called once the window's post ended: on success the pictures that went with it are taken off.
    void postEnded(bool sent);
    /// Stops a post still uploading its pictures; its text goes back to the window.
    void abortPost();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Picture
    {
        int serial = 0;
        Vaziv::Media::UploadItem upload;
        QSize size;
        TImageThumb *thumb = nullptr;
    };
    void prepared(int ticket, const Vaziv::Media::Preparation &result);
    void addPicture(const Vaziv::Posting::Image &image, int serial);
    void keepWithDraft();
    void refuse(const QString &reason);
    void relayout();
    void updateNames();

    BarWindow *window;
    PostFlow *flow;
    QPointer<QWidget> row; // the thumbnails' row, while there are any
    Vaziv::Media::ImagePreparer preparer;
    QList<Picture> pictures;
    QHash<int, bool> pendingAnimated; // tickets being prepared
    int nextSerial = 1;
    int grownBy = 0;
    QPointer<QDialog> box;
    int boxSerial = 0;
    QList<int> sentSerials;   // the pictures of the post on its way
    QString waitingText;      // a post that waits for a preparation to end
    QString postId;           // the post's entry in the outbox, from the press of send until it goes
    QStringList postAccounts; // where it goes
    QString lastFolder;       // where "Attach image..." last took a picture from
};
