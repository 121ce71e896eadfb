// Image uploads of the console: the file is stored under the session's folder
// in the uploads directory and its path is typed into the terminal by the page.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/context.h"
#include "httpapi/replies.h"
#include "httpapi/request_body.h"
#include "httpapi/server.h"
#include "httpapi/upload_form.h"
#include "httpapi/upload_names.h"
#include "session/manager.h"

namespace kivo::httpapi {
namespace {

constexpr size_t kUploadBytes = 10u << 20;
// The folder and the file hold what the owner pasted (screenshots of a
// terminal, say), so they are the owner's alone.
constexpr mode_t kUploadDirMode = 0700;
constexpr mode_t kUploadFileMode = 0600;

Error Errno(const std::string& what, const std::string& path, int err) {
  return Error::New(what + " " + path + ": " + std::strerror(err));
}

// mkdir -p with our mode for every folder it makes.
Error MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kUploadDirMode) != 0 && errno != EEXIST) {
      return Errno("mkdir", built.string(), errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errno("stat", dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("mkdir " + dir.string() + ": not a directory");
  return Error();
}

Error WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  kUploadFileMode);
  if (fd < 0) return Errno("open", path, errno);
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errno("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = Errno("close", path, errno);
  return err;
}

}  // namespace

void Server::HandleUpload(const Request& r, ResponseWriter& w, const std::string& id) {
  if (r.method != "POST") return ReplyStatus(w, 405);
  // The id names a folder below: only an id of our own form may.
  if (!IsSessionIDForm(id) || !manager_->GetRuntime(id)) return NotFound(w);
  // Read only now, behind the checks above, and never past the cap.
  auto body = ReadRequestBody(r, kUploadBytes);
  if (!body) return WriteError(w, 400, body.error());
  auto form = ParseMultipartForm(r.headers.Get("Content-Type"), *body);
  if (!form) return WriteError(w, 400, form.error());
  const FormFile* file = form->File("file");
  if (file == nullptr) return WriteError(w, 400, "http: no such file");
  std::string type = form->Value("mime_type");
  if (type.empty()) type = file->content_type;
  if (type.rfind("image/", 0) != 0) return WriteError(w, 400, "only image uploads are allowed");

  if (uploads_dir_.empty()) return WriteError(w, 500, "uploads directory is not configured");
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(uploads_dir_, ec) / id;
  if (ec) return WriteError(w, 500, Error::New(ec.message()));
  if (Error err = MakeDirs(dir)) return WriteError(w, 500, err);
  const std::string path =
      (dir / (UploadTimestamp(Now()) + UploadExtension(file->file_name, type))).string();
  if (Error err = WriteNewFile(path, file->data)) return WriteError(w, 500, err);
  Json j = Json::object();
  j["path"] = path;
  WriteJSON(w, 201, j);
}

}  // namespace kivo::httpapi
