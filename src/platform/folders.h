// Folders made for the targets of a collection, and taken away again when
// they stay empty.
#pragma once

#include <string>
#include <vector>

namespace pelkon {

// Makes the folders of `path` below `top` that do not exist, adding each one
// made to `made` (when given), the one above first; "" or why not.
std::string makeFoldersFor(const std::string& path, const std::string& top, std::vector<std::string>* made = nullptr);
// Removes the folder when it is empty; false otherwise.
bool removeEmptyFolder(const std::string& path);

}  // namespace pelkon
