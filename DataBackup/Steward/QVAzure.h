#pragma once
// The agent's cloud storage client: list, upload, download and delete in the blob containers
// "d-<user id>" and "d-log". One object per operation.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/CloudBlob/CloudBlob.h"

// Receives the progress messages, as a window does posted messages (message, wParam, lParam).
using QVAzureWindow = std::function<void(uint32_t message, uint64_t wParam, int64_t lParam)>;

// Settings read by every operation (plat::Setting).
inline constexpr const char* kCloudAccountNameSetting = "CloudAccountName";
inline constexpr const char* kCloudAccountKeySetting = "CloudAccountKey";
inline constexpr const char* kCloudEndpointSetting = "CloudEndpoint";          // "" = the service's own host
inline constexpr const char* kCloudListPageSizeSetting = "CloudListPageSize";  // "0" = the service's page
inline constexpr const char* kCloudConnectTimeoutSetting = "CloudConnectTimeout";  // seconds, "30"
inline constexpr const char* kCloudStallTimeoutSetting = "CloudStallTimeout";      // seconds, "60"

// Whether a deletion that answered `error` leaves the blob gone: success, or a blob that no
// longer exists.
bool BlobDeleteDone(const std::string& error);

class QVAzure : public Blob {
 public:
  static constexpr uint32_t kUploadProgress = 4025;    // WM_UPLOAD_PROGRESS
  static constexpr uint32_t kDownloadProgress = 4026;  // WM_DOWNLOAD_PROGRESS

  QVAzure() = default;
  ~QVAzure() override = default;

  // Names of the container "d-<base>" that contain "syn" (every page of the listing).
  std::vector<std::string> ListBlobs(const std::string& containerBase);
  // The same, telling a failed listing apart from an empty one: false (GetLastError says why)
  // unless every page was read; a container that does not exist yet lists empty.
  bool ListBlobs(const std::string& containerBase, std::vector<std::string>& out);
  // 1 success, 0 failure. The container is created on first use. Progress goes to `window`
  // as 4025 with the percent and the key; an empty window gets none.
  int UploadFile(const std::string& containerBase, const std::string& localFile, const std::string& blobName,
                 int64_t key, QVAzureWindow window);
  // 1 success, 0 failure; tried a second time when the first attempt fails. Progress: 4026.
  int DownloadFile(const std::string& containerBase, const std::string& blobName, const std::string& localFile,
                   int64_t key, QVAzureWindow window);
  // 1 success, 0 failure.
  int DeleteBlob(const std::string& containerBase, const std::string& blobName);
  // Deletes the blobs of "d-<base>", up to `inFlight` requests at a time, each worker thread with
  // an object and a kept connection of its own; one request per name. The answer holds, for each
  // name, "" when it was deleted and the failure's text otherwise. A deletion whose answer was
  // lost (an error status, a cut connection) is settled by looking the blob up: gone is deleted.
  static constexpr size_t kDeleteInFlight = 16;
  static std::vector<std::string> DeleteBlobs(const std::string& containerBase, const std::vector<std::string>& names,
                                              size_t inFlight = kDeleteInFlight);
  // The same for chains of blobs: a chain's names go in their order, each only once the one
  // before it is known to be gone; after one that is kept, the rest of its chain is not tried
  // (their texts say so). Chains go side by side, up to `inFlight` requests at a time.
  static std::vector<std::vector<std::string>> DeleteBlobChains(const std::string& containerBase,
                                                                const std::vector<std::vector<std::string>>& chains,
                                                                size_t inFlight = kDeleteInFlight);

  // Text of the last failure: the library's, or this object's own when it failed before
  // reaching the library (a local path that cannot be mapped).
  std::string GetLastError() const;

 protected:
  int FireBlobList(const InAzureEvent& ev) override;
  int FireContainerList(const InAzureEvent& ev) override;
  int FireTransfer(const InAzureEvent& ev) override;

 private:
  bool SetAccount();
  // False (with the rule in the last error) when the name is no valid container name.
  bool CheckContainer(const std::string& container);
  bool SetLocalFile(const std::string& path);
  int DownloadOnce(const std::string& container, const std::string& blobName);
  // Deletes one blob of the container already set: "" when it is gone, the text BlobDeleteDone
  // counts as gone when it was gone already, else why it is not known to be gone.
  std::string DeleteSettled(const std::string& container, const std::string& blobName);

  std::vector<std::string> blobNames_;
  std::vector<std::string> containerNames_;
  std::string text_;  // local file of the transfer
  QVAzureWindow window_;
  int direction_ = 0;  // 0 upload, 1 download
  int64_t key_ = 0;
  std::string ownError_;
  std::string lookup_;  // a blob looked up by a listing; its events only tell whether it is there
  bool found_ = false;
};
