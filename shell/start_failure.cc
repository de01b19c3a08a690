/*
 * Finds out at start whether the application's data and log folders take files, and words the
 * message for the user when one does not. find_unwritable_data_folder runs check_writable_folder
 * on both folders and returns the first failure with its cause; data_folder_failure then puts that
 * folder and cause into the text of the user's language. The texts are a constant table, so the
 * message can be built without reading any file. The check itself does change the disk: it creates
 * missing folders and leaves them there.
 */
#include "shell/start_failure.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "platform/system_info.h"

namespace shell {

namespace {

// One language's row of the table. The views point at string literals, which live as long as the
// program, so a row can be copied or pointed to freely.
struct FailureWords {
  // Compared character by character with the requested tag, so each row needs its own spelling, as
  // "zh-CN" and "zh-TW" have.
  std::string_view language;
  std::string_view title;
  // "{folder}" and "{cause}" stand for the folder and the system's words.
  std::string_view message;
};

// The one message of the native side that a user reads before the page (and its catalogue)
// exists, in the languages of the page's catalogue.
constexpr std::array kDataFolderFailure{
    FailureWords{"en", "Tidemark cannot start",
                 "Tidemark cannot write to its data folder:\n{folder}\n\n{cause}\n\nFree some disk "
                 "space or make the folder writable, then start Tidemark again."},
    FailureWords{"ar", "تعذّر تشغيل Tidemark",
                 "لا يستطيع Tidemark الكتابة في مجلد بياناته:\n{folder}\n\n{cause}\n\nحرّر بعض "
                 "المساحة على القرص أو اجعل المجلد قابلاً للكتابة، ثم شغّل Tidemark مجددًا."},
    FailureWords{"bg", "Tidemark не може да стартира",
                 "Tidemark не може да записва в папката си с данни:\n{folder}\n\n{cause}\n\n"
                 "Освободете място на диска или разрешете запис в папката, след което стартирайте "
                 "Tidemark отново."},
    FailureWords{"cs", "Tidemark nelze spustit",
                 "Tidemark nemůže zapisovat do své datové složky:\n{folder}\n\n{cause}\n\nUvolněte "
                 "místo na disku nebo povolte zápis do složky a poté Tidemark spusťte znovu."},
    FailureWords{"de", "Tidemark kann nicht starten",
                 "Tidemark kann nicht in seinen Datenordner schreiben:\n{folder}\n\n{cause}\n\n"
                 "Geben Sie Speicherplatz frei oder machen Sie den Ordner beschreibbar und starten "
                 "Sie Tidemark dann erneut."},
    FailureWords{"el", "Το Tidemark δεν μπορεί να ξεκινήσει",
                 "Το Tidemark δεν μπορεί να γράψει στον φάκελο δεδομένων του:\n{folder}\n\n{cause}"
                 "\n\nΕλευθερώστε χώρο στον δίσκο ή επιτρέψτε την εγγραφή στον φάκελο και ξεκινήστε "
                 "ξανά το Tidemark."},
    FailureWords{"es", "Tidemark no puede iniciarse",
                 "Tidemark no puede escribir en su carpeta de datos:\n{folder}\n\n{cause}\n\nLibere "
                 "espacio en el disco o permita escribir en la carpeta y vuelva a iniciar Tidemark."},
    FailureWords{"fil", "Hindi makapagsimula ang Tidemark",
                 "Hindi makasulat ang Tidemark sa data folder nito:\n{folder}\n\n{cause}\n\n"
                 "Magbakante ng espasyo sa disk o gawing maisusulat ang folder, saka simulan muli "
                 "ang Tidemark."},
    FailureWords{"fr", "Tidemark ne peut pas démarrer",
                 "Tidemark ne peut pas écrire dans son dossier de données :\n{folder}\n\n{cause}\n\n"
                 "Libérez de l’espace disque ou autorisez l’écriture dans le dossier, puis relancez "
                 "Tidemark."},
    FailureWords{"he", "לא ניתן להפעיל את Tidemark",
                 "Tidemark לא יכול לכתוב לתיקיית הנתונים שלו:\n{folder}\n\n{cause}\n\nפנו מקום "
                 "בדיסק או אפשרו כתיבה לתיקייה, ואז הפעילו את Tidemark שוב."},
    FailureWords{"hi", "Tidemark शुरू नहीं हो सकता",
                 "Tidemark अपने डेटा फ़ोल्डर में नहीं लिख सकता:\n{folder}\n\n{cause}\n\nडिस्क पर कुछ "
                 "जगह खाली करें या फ़ोल्डर को लिखने योग्य बनाएँ, फिर Tidemark को दोबारा शुरू करें।"},
    FailureWords{"hu", "A Tidemark nem tud elindulni",
                 "A Tidemark nem tud írni az adatmappájába:\n{folder}\n\n{cause}\n\nSzabadítson fel "
                 "helyet a lemezen, vagy tegye írhatóvá a mappát, majd indítsa újra a Tidemarkot."},
    FailureWords{"id", "Tidemark tidak dapat dimulai",
                 "Tidemark tidak dapat menulis ke folder datanya:\n{folder}\n\n{cause}\n\n"
                 "Kosongkan sebagian ruang disk atau izinkan penulisan ke folder, lalu mulai "
                 "Tidemark lagi."},
    FailureWords{"it", "Impossibile avviare Tidemark",
                 "Tidemark non può scrivere nella sua cartella dei dati:\n{folder}\n\n{cause}\n\n"
                 "Libera spazio sul disco o rendi la cartella scrivibile, poi avvia di nuovo "
                 "Tidemark."},
    FailureWords{"ja", "Tidemark を起動できません",
                 "Tidemark がデータフォルダーに書き込めません:\n{folder}\n\n{cause}\n\nディスクの"
                 "空き容量を確保するか、フォルダーを書き込み可能にしてから、Tidemark をもう一度起動"
                 "してください。"},
    FailureWords{"jv", "Tidemark ora bisa diwiwiti",
                 "Tidemark ora bisa nulis menyang folder datane:\n{folder}\n\n{cause}\n\nKosongna "
                 "papan ing disk utawa gawe folder kasebut bisa ditulisi, banjur wiwiti Tidemark "
                 "maneh."},
    FailureWords{"ko", "Tidemark를 시작할 수 없습니다",
                 "Tidemark가 데이터 폴더에 쓸 수 없습니다:\n{folder}\n\n{cause}\n\n디스크 공간을 "
                 "확보하거나 폴더에 쓰기 권한을 준 다음 Tidemark를 다시 시작하세요."},
    FailureWords{"ms", "Tidemark tidak dapat dimulakan",
                 "Tidemark tidak dapat menulis ke folder datanya:\n{folder}\n\n{cause}\n\n"
                 "Kosongkan sedikit ruang cakera atau benarkan folder itu ditulis, kemudian mulakan "
                 "Tidemark semula."},
    FailureWords{"nl", "Tidemark kan niet starten",
                 "Tidemark kan niet schrijven naar zijn gegevensmap:\n{folder}\n\n{cause}\n\nMaak "
                 "schijfruimte vrij of maak de map beschrijfbaar en start Tidemark daarna opnieuw."},
    FailureWords{"pa", "Tidemark ਸ਼ੁਰੂ ਨਹੀਂ ਹੋ ਸਕਦਾ",
                 "Tidemark ਆਪਣੇ ਡਾਟਾ ਫੋਲਡਰ ਵਿੱਚ ਨਹੀਂ ਲਿਖ ਸਕਦਾ:\n{folder}\n\n{cause}\n\nਡਿਸਕ 'ਤੇ ਕੁਝ "
                 "ਥਾਂ ਖਾਲੀ ਕਰੋ ਜਾਂ ਫੋਲਡਰ ਨੂੰ ਲਿਖਣਯੋਗ ਬਣਾਓ, ਫਿਰ Tidemark ਨੂੰ ਦੁਬਾਰਾ ਸ਼ੁਰੂ ਕਰੋ।"},
    FailureWords{"pl", "Nie można uruchomić Tidemark",
                 "Tidemark nie może zapisywać w swoim folderze danych:\n{folder}\n\n{cause}\n\n"
                 "Zwolnij miejsce na dysku lub zezwól na zapis w folderze, a następnie uruchom "
                 "Tidemark ponownie."},
    FailureWords{"pt", "Não é possível iniciar o Tidemark",
                 "O Tidemark não consegue gravar na sua pasta de dados:\n{folder}\n\n{cause}\n\n"
                 "Libere espaço no disco ou permita a gravação na pasta e inicie o Tidemark "
                 "novamente."},
    FailureWords{"ro", "Tidemark nu poate porni",
                 "Tidemark nu poate scrie în dosarul său de date:\n{folder}\n\n{cause}\n\nEliberați "
                 "spațiu pe disc sau permiteți scrierea în dosar, apoi porniți din nou Tidemark."},
    FailureWords{"sk", "Tidemark sa nedá spustiť",
                 "Tidemark nemôže zapisovať do svojho priečinka s údajmi:\n{folder}\n\n{cause}\n\n"
                 "Uvoľnite miesto na disku alebo povoľte zápis do priečinka a potom Tidemark "
                 "spustite znova."},
    FailureWords{"sv", "Tidemark kan inte starta",
                 "Tidemark kan inte skriva till sin datamapp:\n{folder}\n\n{cause}\n\nFrigör "
                 "diskutrymme eller gör mappen skrivbar och starta sedan Tidemark igen."},
    FailureWords{"th", "ไม่สามารถเริ่ม Tidemark ได้",
                 "Tidemark ไม่สามารถเขียนลงในโฟลเดอร์ข้อมูลของตนได้:\n{folder}\n\n{cause}\n\n"
                 "โปรดเพิ่มพื้นที่ว่างในดิสก์หรืออนุญาตให้เขียนลงในโฟลเดอร์ แล้วเริ่ม Tidemark อีกครั้ง"},
    FailureWords{"vi", "Không thể khởi động Tidemark",
                 "Tidemark không thể ghi vào thư mục dữ liệu của mình:\n{folder}\n\n{cause}\n\nHãy "
                 "giải phóng dung lượng ổ đĩa hoặc cho phép ghi vào thư mục, rồi khởi động lại "
                 "Tidemark."},
    FailureWords{"zh-CN", "Tidemark 无法启动",
                 "Tidemark 无法写入其数据文件夹：\n{folder}\n\n{cause}\n\n请释放一些磁盘空间或让该"
                 "文件夹可写，然后重新启动 Tidemark。"},
    FailureWords{"zh-TW", "Tidemark 無法啟動",
                 "Tidemark 無法寫入其資料夾：\n{folder}\n\n{cause}\n\n請釋放一些磁碟空間或讓該資料"
                 "夾可寫入，然後重新啟動 Tidemark。"},
};

// Takes the tag of the row that was chosen, not the tag that was asked for, so that the direction
// fits the text shown: "ar-EG" has no row, reads English and therefore runs from left to right. A
// new row in a right-to-left language must be added here too.
bool right_to_left(std::string_view language) { return language == "ar" || language == "he"; }

// Puts `value` in place of the first `mark` in `text`. The inserted value is not searched again,
// so a value that contains the mark itself cannot make this loop or grow.
std::string replaced(std::string text, std::string_view mark, std::string_view value) {
  const auto at = text.find(mark);
  // A text without the mark comes back unchanged, so a translation that lacks one still gives a
  // message, only without that detail.
  if (at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

}  // namespace

// Tries the three steps in turn and stops at the first that fails, so the error is that of the
// step which went wrong: creating the folder, writing the probe or removing it.
base::Status check_writable_folder(const std::filesystem::path& dir) {
  if (auto made = platform::create_private_dirs(dir); !made) return made;
  // A folder may exist and still refuse a file (a read-only mount, a full disk): only a
  // write tells.
  const auto probe =
      dir / (".write-check-" + std::to_string(platform::current_process_id()));
  // The process id in the name, as in ".write-check-4321", keeps two programs that start at the
  // same time from writing or removing each other's probe.
  if (auto written = platform::write_private_file_atomic(probe, "ok"); !written) return written;
  // The result of the removal counts as well: a folder that takes a file but does not let it go is
  // reported as unwritable.
  return platform::remove_file_if_exists(probe);
}

// An empty result means that no folder which could be resolved failed the check. It does not
// promise that both were resolved, so later steps must still look at the result of their own
// resolver call.
std::optional<UnwritableFolder> find_unwritable_data_folder(const Paths& paths) {
  // Both paths are resolved before the first check, and the data folder is checked first. When
  // both are unwritable, the user reads about the data folder, and the log folder is neither
  // checked nor created.
  for (auto dir : {paths.app_data_dir(), paths.app_log_dir()}) {
    // Without a path there is no folder to name in the message.
    if (!dir) continue;
    if (auto writable = check_writable_folder(*dir); !writable) {
      // Folder and cause are copied, so the result outlives the path and the status it was made
      // from.
      return UnwritableFolder{.folder = *dir, .cause = writable.error()};
    }
  }
  return std::nullopt;
}

// Picks the row for `language`, fills in the two marks and returns texts of its own. It cannot
// fail: each tag leads to some row.
StartFailure data_folder_failure(std::string_view language, const UnwritableFolder& failure) {
  // The first row is the fallback, so English must stay at the front of the table. The pointer is
  // never null, because the table is not empty.
  const FailureWords* words = &kDataFolderFailure.front();
  for (const auto& entry : kDataFolderFailure) {
    // Only the whole tag counts. "de" finds the German row, while "de-AT" matches none and keeps
    // the English one; a caller with a longer tag has to shorten it first.
    if (entry.language == language) words = &entry;
  }
  // The cause first: a folder's name is the user's own and may hold anything.
  std::string message = replaced(std::string(words->message), "{cause}", failure.cause);
  // With the folder put in first, a folder named "{cause}" would receive the system's words and
  // leave the real mark standing. The reverse is harmless because each text has "{folder}" ahead
  // of "{cause}": if the cause contains "{folder}", the first one found is still the real mark. A
  // new translation must keep that order.
  return StartFailure{.title = std::string(words->title),
                      .message = replaced(std::move(message), "{folder}",
                                          base::path_to_os_text(failure.folder)),
                      .right_to_left = right_to_left(words->language)};
}

}  // namespace shell
