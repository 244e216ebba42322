#pragma once

// The metadata blocks of a picture cut out of its file, without touching a pixel.
//
// Why a cutter of our own rather than Exiv2: Exiv2 (packaged in Debian) removes metadata from JPEG, PNG
// and WebP without decoding, but it is a large parser of untrusted files with a long advisory history, it
// reads every block it drops (TIFF directories, XMP as XML, maker notes), and it would ship in every
// install for this one job. What we need is smaller: walk the markers or chunks, copy the few blocks
// that carry pixels or colour, and skip the rest unread. That is a few hundred lines with one job and no
// interpretation of what it drops, which fuzz/fuzz_metadata_cutter runs against. Anything the walk does
// not recognise or cannot follow to its end is reported as damaged, and the caller decodes and encodes
// the picture instead, so a file is never sent with a block the walk did not understand.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace Vaziv::Media {

/// A picture's file without its metadata blocks.
struct CutPicture
{
    /// The kept blocks in their order, with the headers that count them made right (a WebP's RIFF size
    /// and VP8X flags, a JFIF block without its thumbnail). Null when the file is no JPEG, PNG, WebP or GIF
    /// this walk can follow to its end: a block running past the end, a PNG chunk whose CRC is wrong, a
    /// JPEG marker or a critical PNG chunk it does not know.
    QByteArray bytes;
    /// Where the input's dropped bytes were (offset, length): what a block carried beyond the lengths and
    /// types that frame it, and anything after the file's end. The output depends on none of them.
    QList<std::pair<qsizetype, qsizetype>> dropped;
};

/// Cuts the metadata out of a JPEG, PNG, WebP or GIF file, told apart by its first bytes.
/// - JPEG: every APPn block goes but JFIF (cut to its fixed part: no thumbnail), the ICC colour profile
///   (APP2 "ICC_PROFILE") and Adobe's colour transform (APP14, its fixed part), and every COM block. The
///   entropy-coded data is copied unchanged; nothing after the end-of-image marker is kept.
/// - PNG: only IHDR, PLTE, IDAT, IEND, tRNS, gAMA, cHRM, sRGB, iCCP, sBIT and pHYs are kept; every chunk's
///   CRC is checked.
/// - WebP: only the chunks that carry pixels, animation or the colour profile are kept (EXIF, XMP and
///   unknown chunks go); the VP8X flags no longer name them, and the RIFF size counts what is left.
/// - GIF: as stripGifMetadata().
CutPicture cutMetadata(QByteArrayView file);

/// The blocks of a GIF file without its comments, plain text and application blocks, except the loop
/// count (NETSCAPE2.0, ANIMEXTS1.0), and without anything after its trailer. Null when the file's blocks
/// cannot be followed to the trailer. `dropped`, when given, receives the spans of the input left out.
QByteArray stripGifMetadata(QByteArrayView gif, QList<std::pair<qsizetype, qsizetype>> *dropped = nullptr);

} // namespace Vaziv::Media
