#pragma once

#include <cstdint>

namespace snapsalvage {

// What the classifier recognised at the start of a sector; 0 is nothing.
enum FileTypeCode : int32_t {
  // A signature that cannot start a file: the classifier answers kNoType.
  kNotAFile = -1,
  kNoType = 0,
  JpegApp = 1,
  JpegOther = 2,
  Gif89a = 3,
  Bmp = 4,
  OleCompound = 5,
  JetDb = 6,
  RiffAvi = 7,
  Id3Audio = 8,
  Png = 9,
  RiffWave = 10,
  RiffAcon = 11,
  RiffCdxa = 12,
  AsfFileProps = 13,
  TiffRaw = 14,
  Rar = 15,
  Zip = 16,
  Cab = 17,
  SevenZip = 18,
  IsoMp4 = 19,
  AsfOther = 20,
  Ooxml = 21,
  Pdf = 22,
  Iso3gp = 23,
  IsoOther = 24,
  X3f = 25,
  Raf = 26,
  CorelRiff = 27,
  CorelZip = 28,
  Mpeg2PsStart = 29,
  Mpeg2PsPack = 30,
  Mpeg1PsStart = 31,
  Mpeg1PsPack = 32,
  M2tsStart = 33,
  M2tsPacket = 34,
  MpegTs = 35,
  Gif87a = 36,
  RiffWebp = 37,
  Heif = 38,
  CanonCr3 = 39,
  Gzip = 40,
  Sqlite3 = 41,
  Rar5 = 42,
  SevenZipAnyVersion = 43,
  Matroska = 44,
  Flac = 45,
  Ogg = 46,
  Mp3Frame = 47,
  MpegTsPat = 48,
  M2tsPat = 49,
  FatDirectory = 100,
};

}  // namespace snapsalvage
