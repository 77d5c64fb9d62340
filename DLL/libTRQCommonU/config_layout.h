// Where a product's configuration lives in the registry: the maker key, the
// keys below it and the names of their values. The library reads them
// (Registry.cpp, GetDir.cpp) and the tools name them in what they tell a
// user and in the commands that mend them (tools/common/log_config.cpp),
// so both spell them from here. String literals, so that the library's
// wide text (TRQ_TEXT) and the tools' narrow text come from one spelling.
//
//   HKLM\Software\KESTRAND\<product>\COMMON          value TOP: the top directory
//   HKLM\Software\KESTRAND\TESVOR\COMMON\<log>       value Folder: the log's folder
//                                                    below TOP (default LOG\<log>)
//   HKLM\Software\KESTRAND\QuorinProductInfo         value Product_Name: the product
#ifndef TRQ_CONFIG_LAYOUT_H_
#define TRQ_CONFIG_LAYOUT_H_

// The maker key, below HKEY_LOCAL_MACHINE (below .Default of HKEY_USERS).
#define TRQ_CONFIG_MAKER_KEY "Software\\KESTRAND"
// Below a product's key: its common key and the top directory's value.
#define TRQ_CONFIG_COMMON_KEY "COMMON"
#define TRQ_CONFIG_TOP_VALUE  "TOP"
// Every log's folder is the value Folder below this product's common key
// and the log's name, whatever product the log belongs to.
#define TRQ_CONFIG_FOLDERS_PRODUCT "TESVOR"
#define TRQ_CONFIG_FOLDER_VALUE    "Folder"
// The folder of a log without the value: this and the log's name.
#define TRQ_CONFIG_DEFAULT_FOLDER "LOG\\"
// The installed product's name, and the names the library gives without it:
// the first without the key, the second where the key lacks the value.
#define TRQ_CONFIG_PRODUCT_INFO_KEY      "QuorinProductInfo"
#define TRQ_CONFIG_PRODUCT_NAME_VALUE    "Product_Name"
#define TRQ_CONFIG_PRODUCT_WITHOUT_KEY   "TESVOR"
#define TRQ_CONFIG_PRODUCT_WITHOUT_VALUE "VEXO"
// The library is a 32-bit program: on 64-bit Windows it sees the registry's
// 32-bit view, which reg.exe reads and writes only when given this option.
#define TRQ_CONFIG_REGISTRY_VIEW "/reg:32"

namespace trq {
namespace config_layout {

constexpr char kMakerKey[] = TRQ_CONFIG_MAKER_KEY;
// The maker key as the registry tools (trqreg, reg.exe) name it.
constexpr char kMakerKeyName[] = "HKLM\\" TRQ_CONFIG_MAKER_KEY;
constexpr char kCommonKey[] = TRQ_CONFIG_COMMON_KEY;
constexpr char kTopValue[] = TRQ_CONFIG_TOP_VALUE;
constexpr char kFoldersProduct[] = TRQ_CONFIG_FOLDERS_PRODUCT;
constexpr char kFolderValue[] = TRQ_CONFIG_FOLDER_VALUE;
constexpr char kDefaultFolder[] = TRQ_CONFIG_DEFAULT_FOLDER;
constexpr char kProductInfoKey[] = TRQ_CONFIG_PRODUCT_INFO_KEY;
constexpr char kProductNameValue[] = TRQ_CONFIG_PRODUCT_NAME_VALUE;

constexpr char kRegistryView[] = TRQ_CONFIG_REGISTRY_VIEW;

}  // namespace config_layout
}  // namespace trq

#endif  // TRQ_CONFIG_LAYOUT_H_
