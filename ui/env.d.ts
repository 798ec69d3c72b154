declare const __LUMEDRIX_VERSION__: string;
declare const __LUMEDRIX_SERVICE_URL__: string;
declare const __LUMEDRIX_ICE_SERVERS__: readonly string[];
declare const __LUMEDRIX_TEST_HOOKS__: boolean;
declare const __LUMEDRIX_SHELL_BUILD__: boolean;
