/*
 * Holds the status and refusal texts that the numbered slot tables lack, each in English,
 * Simplified and Traditional Chinese, in one array ordered as StatusText. StatusMessage picks the
 * row by enum value and the column by the process's chosen language. CurrentUiLanguage settles
 * that language from the locale the first time it is needed, unless dllInitFace set it earlier, so
 * every later call answers in the same language until dllInitFace is called again.
 */
#include "texts/status_texts.h"

#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {

// One row per status text: the same message in the three languages StatusMessage can choose among,
// each a string literal with static storage.
struct Translations {
  // Also the answer for any language value that the switch in StatusMessage does not name.
  const char* english;
  // Read when the chosen language is SimplifiedChinese, i.e. a zh_CN or zh_SG locale.
  const char* simplified;
  // Read when the chosen language is TraditionalChinese, i.e. a zh_TW, zh_HK or zh_MO locale.
  const char* traditional;
};

// Texts ending in a blank get a number, a path or a name appended directly.
constexpr Translations kStatusTexts[] = {
    /* ReportNotWritten */
    {"Failed to write the rescue report: ", "无法写入恢复报告：", "無法寫入救援報告："},
    /* BootSectorImplausible */
    {"The boot sector names a file system whose geometry does not fit this drive (a damaged "
     "field): it is scanned as repartitioned.",
     "引导扇区的文件系统参数与此驱动器不符（字段已损坏），按重新分区扫描。",
     "開機磁區的檔案系統參數與此磁碟機不符（欄位已損壞），依重新分割掃描。"},
    /* UnreadableSectors */
    {"Unreadable sectors: ", "无法读取的扇区：", "無法讀取的磁區："},
    /* SourceEndedEarly */
    {"The source ended early, at sector ", "源盘提前结束，于扇区 ", "來源提前結束，於磁區 "},
    /* BackupStoppedAt */
    {"Stopped! The IMG file holds only the sectors copied: ", "已停止！IMG文件只含已复制的扇区：",
     "已停止！IMG檔只含已複製的磁區："},
    /* BackupTargetMissingFolder */
    {"The folder of the IMG file does not exist!", "IMG文件所在的文件夹不存在！",
     "IMG檔所在的資料夾不存在！"},
    /* BackupTargetIsFolder */
    {"The IMG file name is a folder!", "IMG文件名是一个文件夹！", "IMG檔名是一個資料夾！"},
    /* BackupTargetNotWritable */
    {"Can't write the IMG file there (read-only or no permission)!",
     "无法在此写入IMG文件（只读或无权限）！", "無法在此寫入IMG檔（唯讀或無權限）！"},
    /* BackupTargetExists */
    {"The IMG file exists already!", "IMG文件已存在！", "IMG檔已存在！"},
    /* NotFileOrDevice */
    {"Not an image file or a drive!", "不是镜像文件或驱动器！", "不是映像檔或磁碟機！"},
    /* DatesInverted */
    {"The photo start time is after the end time!", "拍照起始时间晚于结束时间!",
     "拍照起始時間晚於結束時間!"},
    /* SourceEmpty */
    {"The source is empty!", "源盘是空的！", "來源是空的！"},
    /* FolderInUse */
    {"Another rescue is writing into this folder: ", "另一个恢复正在写入此文件夹：",
     "另一個救援正在寫入此資料夾："},
    /* Stopped */
    {"Stopped", "已停止", "已停止"},
    /* ExtendedRulesBox */
    {"More formats (extended rules)", "更多格式（扩展规则）", "更多格式（擴展規則）"},
    /* BadStartDate */
    {"The photo start date is not a valid date!", "拍照起始时间无效!", "拍照起始时间无效!"},
    /* BadEndDate */
    {"The photo end date is not a valid date!", "拍照结束时间无效!", "拍照结束时间无效!"},
    /* FolderPickerTitle */
    {"Save rescued files to", "恢复文件保存到", "恢复文件保存到"},
    /* ImageFilesFilter */
    {"Disk image files (*.img)", "磁盘映像文件 (*.img)", "磁碟映像檔 (*.img)"},
    /* CommonImagesFilter */
    {"Disk images (*.img *.dd *.raw *.bin *.iso *.image *.001)",
     "常见磁盘映像 (*.img *.dd *.raw *.bin *.iso *.image *.001)",
     "常見磁碟映像 (*.img *.dd *.raw *.bin *.iso *.image *.001)"},
    /* AllFilesFilter */
    {"All files (*)", "所有文件 (*)", "所有檔案 (*)"},
    /* DetailsBytes */
    {" bytes", " 字节", " 位元組"},
    /* DetailsSector */
    {"Sector ", "扇区 ", "磁區 "},
    /* DetailsFragments */
    {"Fragments: ", "片段数：", "片段數："},
    /* PreviewsBeside */
    {"Previews written beside raw files: ", "RAW 文件旁另存的预览图：", "RAW 檔旁另存的預覽圖："},
    /* PartitionChoiceTitle */
    {"Partitions", "分区", "分割區"},
    /* PartitionChoice */
    {"This disk has a partition table. Scan one partition, with its own file system and "
     "cluster size, or the whole disk:",
     "此磁盘有分区表。请选择扫描其中一个分区（使用该分区的文件系统和簇大小），或扫描整个磁盘：",
     "此磁碟有分割表。請選擇掃描其中一個分割區（使用該分割區的檔案系統和叢集大小），"
     "或掃描整個磁碟："},
    /* WholeDisk */
    {"Whole disk", "整个磁盘", "整個磁碟"},
    /* PartitionItem */
    {"Partition ", "分区 ", "分割區 "},
    /* PartitionSectors */
    {"sectors ", "扇区 ", "磁區 "},
    /* Paused */
    {"Paused", "已暂停", "已暫停"},
    /* Elapsed */
    {"Elapsed: ", "已用时间：", "已用時間："},
    /* Remaining */
    {"Remaining: ", "剩余时间：", "剩餘時間："},
    /* Rate */
    {"Speed (MB/s): ", "速度 (MB/s)：", "速度 (MB/s)："},
    /* DriveAccessDenied */
    {"Permission denied: reading a drive needs the right to read it. Start the program as "
     "administrator (pkexec snapsalvage), or join the \"disk\" group (sudo adduser $USER disk, "
     "then log in again), or back up the drive to an image file and open that.",
     "权限不足：读取驱动器需要读取权限。请以管理员身份启动本程序（pkexec snapsalvage），"
     "或加入 \"disk\" 组（sudo adduser $USER "
     "disk，然后重新登录），或先将驱动器备份为映像文件再打开。",
     "權限不足：讀取磁碟機需要讀取權限。請以管理員身分啟動本程式（pkexec snapsalvage），"
     "或加入 \"disk\" 群組（sudo adduser $USER "
     "disk，然後重新登入），或先將磁碟機備份為映像檔再開啟。"},
    /* OutputInPictures */
    {"Saving to Pictures", "保存到“图片”文件夹", "儲存到「圖片」資料夾"},
    /* OutputInPicturesNote */
    {"The program is installed, and its own folder is no place for your files: unless you "
     "choose another folder, rescued files go to this one in your Pictures folder, made when "
     "a rescue starts: ",
     "本程序已安装，其所在文件夹不宜存放您的文件：除非另选文件夹，恢复的文件将保存到"
     "“图片”文件夹中的以下文件夹（开始恢复时创建）：",
     "本程式已安裝，其所在資料夾不宜存放您的檔案：除非另選資料夾，救援的檔案將儲存到"
     "「圖片」資料夾中的以下資料夾（開始救援時建立）："},
    /* NamesRefused */
    {"Names in the output folder held by something else (left alone, not written): ",
     "输出文件夹中被其他对象占用的文件名（未改动，未写入）：",
     "輸出資料夾中被其他物件占用的檔名（未變更，未寫入）："},
    /* OutputStorageUnknown */
    {"Cannot tell where the output folder's file system stores its data, so it may lie on "
     "the source: ",
     "无法判断输出文件夹所在文件系统的数据存放位置，它可能位于源盘上：",
     "無法判斷輸出資料夾所在檔案系統的資料存放位置，它可能位於來源上："},
    /* ReadRetries */
    {"Reads that succeeded only when retried: ", "重试后才成功的读取：", "重試後才成功的讀取："},
    /* FilesMayBeAffected */
    {"Files that may be affected by read errors: ", "可能受读取错误影响的文件：",
     "可能受讀取錯誤影響的檔案："},
    /* DecoderFailures */
    {"Files lost to decoder failures: ", "因解码器故障而丢失的文件：",
     "因解碼器故障而遺失的檔案："},
    /* ValidatorCannotStart */
    {"The decoder helper program cannot start: ", "无法启动解码辅助程序：",
     "無法啟動解碼輔助程式："},
    /* OutputFolderNotWritable */
    {"The output folder does not take files: ", "输出文件夹无法写入文件：",
     "輸出資料夾無法寫入檔案："},
    /* NameHeldByOther */
    {"the name is held by something that is not a regular file (a link, a device or a folder), "
     "which was left alone",
     "该名称被非普通文件的对象（链接、设备或文件夹）占用，未作改动",
     "該名稱被非一般檔案的物件（連結、裝置或資料夾）占用，未作變更"},
    /* ValidatorEndedBySignal */
    {"ended as it started, by signal ", "启动时即被信号终止，信号 ", "啟動時即被訊號終止，訊號 "},
    /* ValidatorEndedWithStatus */
    {"ended as it started, with exit status ", "启动时即退出，退出状态 ",
     "啟動時即結束，結束狀態 "},
    /* ValidatorNoAnswer */
    {"gave no answer when started", "启动后没有应答", "啟動後沒有回應"},
    /* ValidatorWrongAnswer */
    {"answered in a way this version of the program does not understand",
     "应答方式与本版本程序不符", "回應方式與本版本程式不符"},
    /* WriteThereAnyway */
    {"Write there all the same?", "仍然写入该处吗？", "仍然寫入該處嗎？"},
    /* DamagedFiles */
    {"Damaged files written, not counted as rescued: ", "已写入但已损坏的文件（未计入已恢复）：",
     "已寫入但已損壞的檔案（未計入已恢復）："},
    /* DamagedMark */
    {"damaged", "已损坏", "已損壞"},
    /* PartialMark */
    {"damaged, cut to the part that decodes", "已损坏，只保留可解码的部分",
     "已損壞，只保留可解碼的部分"},
    /* ReassembledFiles */
    {"Of these, pictures rebuilt from pieces: ", "其中由碎片重组的图片：",
     "其中由碎片重組的圖片："},
};
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == static_cast<int>(StatusText::kCount),
              "one entry per status text");

}  // namespace

// Returns a pointer into the static table, valid for the whole run; any number, path or name that
// follows is appended by the caller.
const char* StatusMessage(StatusText text) {
  const int i = static_cast<int>(text);
  // A value outside 0..kCount-1, kCount included, gives "" before the language is consulted, so an
  // out-of-range value never causes the language to be chosen.
  if (i < 0 || i >= static_cast<int>(StatusText::kCount)) return "";
  // The first call in a process reads LC_ALL, LC_MESSAGES and LANG unless dllInitFace already
  // stored a choice, and later calls reuse it. E.g. with LANG=zh_TW.UTF-8 and the other two unset
  // or empty, BackupTargetExists yields its traditional text.
  switch (CurrentUiLanguage()) {
    case UiLanguage::SimplifiedChinese:
      return kStatusTexts[i].simplified;
    case UiLanguage::TraditionalChinese:
      return kStatusTexts[i].traditional;
    // English leaves the switch, and so does any value outside the three enumerators, so both end
    // at the English column below.
    case UiLanguage::English:
      break;
  }
  return kStatusTexts[i].english;
}

}  // namespace snapsalvage
