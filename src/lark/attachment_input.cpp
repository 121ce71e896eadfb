#include "lark/attachment_input.h"

#include "common/json.h"

namespace kivo::lark {

std::string LarkAttachmentKindLabel(const std::string& kind) { return kind == "image" ? "图片" : "文件"; }

std::string QuoteLarkInputPath(const std::string& path) {
  if (path.empty()) return {};
  if (path.find_first_of(" \t\n\r\"'\\") == std::string::npos) return path;
  return JsonDump(Json(path));
}

std::string FormatLarkAttachmentInput(const std::vector<PendingLarkAttachment>& files) {
  std::string out;
  for (const auto& f : files) {
    if (f.Path.empty()) continue;
    out += " ";
    out += QuoteLarkInputPath(f.Path);
  }
  return out;
}

std::string LarkAttachmentUploadSuccessMessage(const std::vector<PendingLarkAttachment>& files) {
  int images = 0, others = 0;
  for (const auto& f : files) (f.Kind == "image" ? images : others)++;
  const std::string tail = "已上传成功，等待你的说明后执行。";
  if (images > 0 && others > 0) {
    return std::to_string(images) + " 张图片、" + std::to_string(others) + " 个文件" + tail;
  }
  if (images >= 2) return std::to_string(images) + " 张图片" + tail;
  if (images == 1) return "图片" + tail;
  if (others >= 2) return std::to_string(others) + " 个文件" + tail;
  return "文件" + tail;
}

}  // namespace kivo::lark
