/* The version banner and the names the kernel reports of itself. */
#include <norvu/kernel.h>
#include <generated/compile.h>

extern const char norvu_banner[];
const char norvu_banner[] =
	"Norvu version " UTS_RELEASE " (" NORVU_COMPILE_BY "@" NORVU_COMPILE_HOST ") ("
	NORVU_COMPILER ") " UTS_VERSION "\n";
